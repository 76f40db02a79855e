#pragma once

#include <optional>
#include <string>

namespace qb::core::runtime {

// The whole content of the file at path, read with plain read(2) calls. Empty when it cannot be
// opened, with errno telling why; a read error ends the content where it happened.
std::optional<std::string> ReadWholeFile(const std::string& path);

}  // namespace qb::core::runtime
