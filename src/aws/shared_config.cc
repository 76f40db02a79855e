/*
 * Turns the text of an INI-style shared file into a map from section name to its settings.
 * ReadSharedFile loads the text and passes it to ParseSharedFile, which goes line by line and
 * carries one piece of state, the section that settings currently go to. The kind decides which
 * headers open a section and what part of the header is its name.
 */
#include "aws/shared_config.h"

#include <cerrno>
#include <cstring>

#include "core/runtime/read_file.h"

namespace qb::aws {

namespace {

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) {
    return {};
  }
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

Profiles ParseSharedFile(std::string_view text, SharedFileKind kind) {
  Profiles out;
  std::map<std::string, std::string>* section = nullptr;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::string_view line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') {
      continue;
    }
    // Tests raw because trim has already taken the indentation off line.
    if (raw[0] == ' ' || raw[0] == '\t') {
      continue;  // a nested setting such as "s3 =\n  max_concurrent_requests = 4"
    }
    if (line.front() == '[') {
      size_t close = line.find(']');
      // Cleared before the name is judged, so settings under a skipped or malformed header are
      // dropped instead of landing in the section before it.
      section = nullptr;
      if (close == std::string_view::npos) {
        continue;
      }
      std::string_view name = trim(line.substr(1, close - 1));
      if (kind == SharedFileKind::kConfig && name != "default") {
        if (name.substr(0, 8) != "profile " && name.substr(0, 8) != "profile\t") {
          continue;
        }
        name = trim(name.substr(8));
      } else if (kind == SharedFileKind::kSsoSessions) {
        if (name.substr(0, 12) != "sso-session " && name.substr(0, 12) != "sso-session\t") {
          continue;
        }
        name = trim(name.substr(12));
      }
      if (!name.empty()) {
        // A section that appears twice is merged, and the later value of a repeated key wins.
        section = &out[std::string(name)];
      }
      continue;
    }
    size_t eq = line.find('=');
    if (section == nullptr || eq == std::string_view::npos) {
      continue;
    }
    std::string key(trim(line.substr(0, eq)));
    std::string_view value = trim(line.substr(eq + 1));
    (*section)[key] = std::string(value);
  }
  return out;
}

Result<Profiles> ReadSharedFile(const std::string& path, SharedFileKind kind) {
  std::optional<std::string> text = core::runtime::ReadWholeFile(path);
  if (!text) {
    // Relies on errno as the failed read left it, so no other call may come between.
    if (errno == ENOENT || errno == ENOTDIR) {
      return Profiles{};
    }
    return Fail("aws: open " + path + ": " + std::strerror(errno));
  }
  return ParseSharedFile(*text, kind);
}

}  // namespace qb::aws
