#include "config/sources.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text/format_float.h"
#include "core/text/utf8.h"

namespace qb::config {
namespace {

using core::text::FormatFloat;

// A decoded JSON value. Object members are kept in file order, duplicates included; the last
// one of a name is the one that counts.
struct JsonNode {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  JsonNode() = default;
  JsonNode(JsonNode&&) = default;
  JsonNode& operator=(JsonNode&&) = default;
  // Frees nested values from a worklist: a recursive destructor would run out of stack on a
  // file nested thousands of levels deep.
  ~JsonNode() {
    std::vector<JsonNode> pending = std::move(items);
    while (!pending.empty()) {
      JsonNode n = std::move(pending.back());
      pending.pop_back();
      for (JsonNode& child : n.items) {
        pending.push_back(std::move(child));
      }
      n.items.clear();
    }
  }

  // The members in byte order of their names, each name once with its last value.
  std::map<std::string_view, const JsonNode*> members() const {
    std::map<std::string_view, const JsonNode*> out;
    for (size_t i = 0; i < keys.size(); ++i) {
      out[keys[i]] = &items[i];
    }
    return out;
  }

  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonNode> items;    // array elements, or object member values
  std::vector<std::string> keys;  // object member names, parallel to items
};

// Far deeper nesting than any configuration needs, as a bound on the memory a hostile file can
// make the reader hold.
constexpr size_t kMaxDepth = 10000;

// Builds a JsonNode tree from the reader's events. All numbers become doubles, as in the default
// formatting of a decoded value.
class TreeBuilder {
 public:
  using Json = nlohmann::json;

  bool null() { return add(JsonNode{}); }
  bool boolean(bool v) {
    JsonNode n;
    n.kind = JsonNode::Kind::kBool;
    n.boolean = v;
    return add(std::move(n));
  }
  // Non-negative integers arrive as unsigned, so a signed zero can only be "-0".
  bool number_integer(Json::number_integer_t v) {
    return number(v == 0 ? -0.0 : static_cast<double>(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) { return number(static_cast<double>(v)); }
  bool number_float(Json::number_float_t v, const std::string& /*text*/) { return number(v); }
  bool string(std::string& v) {
    JsonNode n;
    n.kind = JsonNode::Kind::kString;
    n.text = std::move(v);
    return add(std::move(n));
  }
  bool binary(Json::binary_t& /*v*/) { return false; }  // JSON text has no binary values
  bool start_object(size_t /*elements*/) { return open(JsonNode::Kind::kObject); }
  bool key(std::string& k) {
    stack_.back().pending_key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t /*elements*/) { return open(JsonNode::Kind::kArray); }
  bool end_array() { return close(); }
  bool parse_error(size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    // Drop the reader's "[json.exception.parse_error.101] " tag; the rest says what and where.
    std::string_view what = ex.what();
    if (const size_t tag_end = what.find("] "); what.starts_with('[') && tag_end != what.npos) {
      what.remove_prefix(tag_end + 2);
    }
    error_ = "json: " + std::string(what);
    return false;
  }

  const JsonNode& root() const { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    JsonNode node;
    std::string pending_key;
  };

  bool number(double v) {
    JsonNode n;
    n.kind = JsonNode::Kind::kNumber;
    n.number = v;
    return add(std::move(n));
  }
  bool open(JsonNode::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "json: exceeded max depth";
      return false;
    }
    stack_.emplace_back();
    stack_.back().node.kind = kind;
    return true;
  }
  bool close() {
    JsonNode n = std::move(stack_.back().node);
    stack_.pop_back();
    return add(std::move(n));
  }
  bool add(JsonNode n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return true;
    }
    Frame& top = stack_.back();
    if (top.node.kind == JsonNode::Kind::kObject) {
      top.node.keys.push_back(std::move(top.pending_key));
    }
    top.node.items.push_back(std::move(n));
    return true;
  }

  std::vector<Frame> stack_;
  JsonNode root_;
  std::string error_;
};

const char* kindName(JsonNode::Kind kind) {
  switch (kind) {
    case JsonNode::Kind::kNull:
      return "null";
    case JsonNode::Kind::kBool:
      return "bool";
    case JsonNode::Kind::kNumber:
      return "number";
    case JsonNode::Kind::kString:
      return "string";
    case JsonNode::Kind::kArray:
      return "array";
    case JsonNode::Kind::kObject:
      return "object";
  }
  return "value";
}

// The default text of a decoded value: strings as they are, numbers in their shortest form,
// null as "<nil>", arrays as "[a b]", objects as "map[k:v ...]" in key order. Walks the tree with
// its own stack, for the same reason as the destructor.
void appendValueText(const JsonNode& root, std::string& out) {
  struct Frame {
    const JsonNode* node;
    std::vector<std::pair<std::string_view, const JsonNode*>> members;  // objects only
    size_t next = 0;
  };
  std::vector<Frame> stack;
  const auto open = [&](const JsonNode& n) {
    switch (n.kind) {
      case JsonNode::Kind::kNull:
        out += "<nil>";
        return;
      case JsonNode::Kind::kBool:
        out += n.boolean ? "true" : "false";
        return;
      case JsonNode::Kind::kNumber:
        out += FormatFloat(n.number);
        return;
      case JsonNode::Kind::kString:
        out += n.text;
        return;
      case JsonNode::Kind::kArray:
        out.push_back('[');
        stack.push_back(Frame{&n, {}, 0});
        return;
      case JsonNode::Kind::kObject: {
        out += "map[";
        const auto members = n.members();
        stack.push_back(Frame{&n, {members.begin(), members.end()}, 0});
        return;
      }
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const bool is_object = f.node->kind == JsonNode::Kind::kObject;
    const size_t count = is_object ? f.members.size() : f.node->items.size();
    if (f.next == count) {
      out.push_back(']');
      stack.pop_back();
      continue;
    }
    if (f.next > 0) {
      out.push_back(' ');
    }
    const JsonNode* child = nullptr;
    if (is_object) {
      out += f.members[f.next].first;
      out.push_back(':');
      child = f.members[f.next].second;
    } else {
      child = &f.node->items[f.next];
    }
    ++f.next;
    open(*child);  // may grow the stack, so f is not used after this
  }
}

// Malformed UTF-8 inside a string stands for U+FFFD, byte by byte, as a lenient reader takes
// it; outside strings it is a syntax error either way.
std::string coerceUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const core::text::DecodedRune d = core::text::DecodeRune(text);
    if (d.rune == core::text::kRuneError && d.width == 1) {
      out += "\xef\xbf\xbd";
    } else {
      out += text.substr(0, d.width);
    }
    text.remove_prefix(d.width);
  }
  return out;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

std::string openError(const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return "open " + path + ": " + reason;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::map<std::string, std::string> Normalize(std::string_view env_prefix,
                                             const std::vector<std::string>& environment) {
  const std::string prefix = std::string(env_prefix) + "_";
  std::map<std::string, std::string> out;
  for (const std::string& entry : environment) {
    if (!entry.starts_with(prefix)) {
      continue;
    }
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq < prefix.size()) {
      continue;
    }
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      c = c == '_' ? '-' : asciiLower(c);
    }
    out[std::move(name)] = entry.substr(eq + 1);
  }
  return out;
}

Status readFile(const std::string& path, OptionSet& options,
                std::map<std::string, std::string>* sources) {
  int fd = -1;
  int open_errno = EINVAL;  // a path with a NUL byte in it names no file
  if (path.find('\0') == std::string::npos) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    open_errno = errno;
  }
  if (fd < 0) {
    // A default file that is not there is normal; one the user named must exist.
    if (options.IsSet("config-file")) {
      return Fail(openError(path, open_errno));
    }
    return Ok();
  }
  const FdCloser closer(fd);
  std::string content;
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Opened but unreadable (a directory, an I/O error): the file contributes nothing.
      return Ok();
    }
    content.append(buf.data(), static_cast<size_t>(n));
  }
  return readJsonBuffer(content, options, sources);
}

Status readJsonBuffer(std::string_view text, OptionSet& options,
                      std::map<std::string, std::string>* sources) {
  const std::string valid = coerceUtf8(text);
  TreeBuilder builder;
  if (!nlohmann::json::sax_parse(valid, &builder, nlohmann::json::input_format_t::json,
                                 /*strict=*/true, /*ignore_comments=*/false)) {
    return Fail(builder.error());
  }
  const JsonNode& root = builder.root();
  // A file holding just null decodes to no members at all.
  if (root.kind == JsonNode::Kind::kNull) {
    return Ok();
  }
  if (root.kind != JsonNode::Kind::kObject) {
    return Fail(std::string("json: cannot unmarshal ") + kindName(root.kind) +
                " into an object of options");
  }
  for (const auto& [key, value] : root.members()) {
    const std::string name(key);
    if (options.IsSet(name)) {
      continue;
    }
    std::string text_value;
    appendValueText(*value, text_value);
    if (Status st = options.Set(name, text_value);
        !st && st.error().kind() != ErrorKind::kNoSuchFlag) {
      return st;
    }
    (*sources)[name] = "cfgfile";
  }
  return Ok();
}

Status readParameterStore(SsmClient& client, std::string_view path_list,
                          std::map<std::string, std::string>* values) {
  if (path_list.empty()) {
    return Ok();
  }
  size_t start = 0;
  for (;;) {
    const size_t comma = path_list.find(',', start);
    std::string path(path_list.substr(start, comma == path_list.npos ? comma : comma - start));
    if (path.empty() || path.back() != '/') {
      path.push_back('/');
    }
    GetParametersByPathInput in;
    in.path = path;
    in.with_decryption = true;
    in.recursive = false;
    for (;;) {
      Result<std::optional<GetParametersByPathOutput>> answer = client.GetParametersByPath(in);
      if (!answer) {
        return Fail(answer.error());
      }
      if (!answer->has_value()) {
        return Fail("unexpected EOF");
      }
      const GetParametersByPathOutput& out = **answer;
      for (const std::optional<SsmParameter>& parameter : out.parameters) {
        if (!parameter) {
          continue;
        }
        const std::string full_name = parameter->name.value_or("");
        if (full_name.size() <= path.size()) {
          continue;
        }
        std::string name = full_name.starts_with(path) ? full_name.substr(path.size()) : full_name;
        // Earlier paths and earlier pages win.
        values->try_emplace(std::move(name), parameter->value.value_or(""));
      }
      // A service that hands back the token it was just given would page for ever.
      if (!out.next_token || out.next_token->empty() || out.next_token == in.next_token) {
        break;
      }
      in.next_token = out.next_token;
    }
    if (comma == path_list.npos) {
      return Ok();
    }
    start = comma + 1;
  }
}

}  // namespace qb::config
