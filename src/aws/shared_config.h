#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace qb::aws {

// Profile name -> key -> value, as read from a shared credentials or config file.
using Profiles = std::map<std::string, std::map<std::string, std::string>>;

enum class SharedFileKind {
  kCredentials,  // sections are profile names: [default], [dev]
  kConfig,  // [default] and [profile dev]; other kinds of section ([sso-session x]) are skipped
  kSsoSessions,  // the [sso-session corp] sections of the config file, by session name
};

// Parses the INI form of ~/.aws/credentials and ~/.aws/config. Comments start with # or ;,
// keys and values are trimmed, indented lines continue a nested setting and are skipped. A
// comment marker inside a value is part of the value, as the AWS tools read it.
Profiles ParseSharedFile(std::string_view text, SharedFileKind kind);

// Reads and parses path; a file that does not exist is empty, other read failures are errors.
Result<Profiles> ReadSharedFile(const std::string& path, SharedFileKind kind);

}  // namespace qb::aws
