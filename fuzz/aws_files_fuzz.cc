// Feeds one input to the reader of the AWS shared credentials and config files, read as each
// kind (credentials, profiles of the config file, its sso-session sections), then writes what was
// read back out as a file of that kind and reads it again: the second reading must give the same
// profiles, which also shows that no name, key or value kept a line break, surrounding blanks or a
// character that would change its meaning when written.
//
// Input layout: the whole input is the file's text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "aws/shared_config.h"
#include "fuzz/fuzz_support.h"

namespace {

using qb::aws::Profiles;
using qb::aws::SharedFileKind;

using qb::fuzz::check;

bool trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  return s.empty() || (!blank(s.front()) && !blank(s.back()));
}

std::string write(const Profiles& profiles, SharedFileKind kind) {
  std::string out;
  for (const auto& [name, keys] : profiles) {
    if (kind == SharedFileKind::kSsoSessions) {
      out += "[sso-session " + name + "]\n";
    } else {
      const bool plain = kind == SharedFileKind::kCredentials || name == "default";
      out += (plain ? "[" : "[profile ") + name + "]\n";
    }
    for (const auto& [key, value] : keys) {
      out += key + "=" + value + "\n";
    }
  }
  return out;
}

void fuzzKind(std::string_view text, SharedFileKind kind) {
  const Profiles profiles = qb::aws::ParseSharedFile(text, kind);
  for (const auto& [name, keys] : profiles) {
    check(!name.empty() && trimmed(name));
    check(name.find_first_of("\n]") == std::string::npos);
    for (const auto& [key, value] : keys) {
      check(trimmed(key) && trimmed(value));
      check(key.find_first_of("\n=") == std::string::npos && value.find('\n') == std::string::npos);
      check(key.empty() || (key[0] != '#' && key[0] != ';' && key[0] != '['));
    }
  }
  check(qb::aws::ParseSharedFile(write(profiles, kind), kind) == profiles);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzKind(text, SharedFileKind::kCredentials);
  fuzzKind(text, SharedFileKind::kConfig);
  fuzzKind(text, SharedFileKind::kSsoSessions);
  return 0;
}
