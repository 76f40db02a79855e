#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace qb::config {

// The by-path read of the Parameter Store, the one operation the registry needs. The real
// client (signing, credentials, region) lives with the AWS code; tests plug in fakes.

struct SsmParameter {
  std::optional<std::string> name, value;
};

struct GetParametersByPathInput {
  std::string path;
  bool with_decryption = true;
  bool recursive = false;
  std::optional<std::string> next_token;
};

struct GetParametersByPathOutput {
  std::vector<std::optional<SsmParameter>> parameters;
  std::optional<std::string> next_token;
};

class SsmClient {
 public:
  virtual ~SsmClient() = default;
  // nullopt without error = the answer is missing ("unexpected EOF" for the reader)
  virtual Result<std::optional<GetParametersByPathOutput>> GetParametersByPath(
      const GetParametersByPathInput& in) = 0;
};

using SsmClientFactory = std::function<Result<std::unique_ptr<SsmClient>>()>;

}  // namespace qb::config
