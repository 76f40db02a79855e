/*
 * Writes each payload as compact JSON by appending to a single string, member by member in a fixed
 * order. Text values go through AppendString for escaping, while integers are appended as plain
 * digits. The order of the appends is the order on the wire, so moving a statement changes the
 * payload.
 */
#include "api-client/payloads.h"

#include "api-client/json.h"
#include "core/text/base64.h"

namespace qb::api {

namespace {

// Writes the separator, the name and the colon; the caller must append the value next. The name is
// not escaped, so it has to be a literal that needs no escaping. Without first on an object's
// opening member the text would begin "{,".
void key(std::string& out, const char* name, bool first = false) {
  if (!first) {
    out += ',';
  }
  out += '"';
  out += name;
  out += "\":";
}

void taskStatus(std::string& out, const taskstate::AgentTaskStatus& t) {
  out += '{';
  key(out, "name", true);
  AppendString(out, t.Name);
  key(out, "status");
  AppendString(out, t.Status);
  key(out, "event");
  AppendString(out, t.Event);
  key(out, "ts");
  out += std::to_string(t.Ts.Seconds());
  out += '}';
}

}  // namespace

std::string MarshalAgentStatus(const AgentStatus& s) {
  std::string out = "{";
  key(out, "pid", true);
  out += std::to_string(s.Pid);
  key(out, "version");
  AppendString(out, s.Version);
  key(out, "started");
  out += std::to_string(s.Started);
  key(out, "sha");
  AppendString(out, s.Sha);
  key(out, "ts");
  out += std::to_string(s.Ts);
  key(out, "tasks");
  out += '[';
  // With no tasks the loop adds nothing and the member reads "tasks":[].
  for (size_t i = 0; i < s.Tasks.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    taskStatus(out, s.Tasks[i]);
  }
  out += "]}";
  return out;
}

Result<std::string> MarshalEvent(const Event& e) {
  std::string out = "{";
  key(out, "start", true);
  out += std::to_string(e.Start);
  key(out, "uuid");
  AppendString(out, e.UUID);
  key(out, "host");
  out += std::to_string(e.Host);
  key(out, "type");
  AppendString(out, e.Type);
  // Optional members can rely on key's leading comma because "start" is always written before
  // them.
  if (!e.Category.empty()) {
    key(out, "category");
    AppendString(out, e.Category);
  }
  key(out, "group");
  AppendString(out, e.Group);
  key(out, "metric");
  AppendString(out, e.Metric);
  key(out, "duration");
  // A failure drops the partly built text, and the caller gets only the error.
  if (Status ok = AppendFloat(out, e.Duration); !ok) {
    return Fail(ok.error());
  }
  key(out, "level");
  AppendString(out, e.Level);
  key(out, "score");
  if (Status ok = AppendFloat(out, e.Score); !ok) {
    return Fail(ok.error());
  }
  key(out, "digest");
  // Quoted because a reader that holds JSON numbers as doubles would round digests above 2^53.
  out += '"' + std::to_string(e.Digest) + '"';
  key(out, "message");
  AppendString(out, e.Message);
  key(out, "meta");
  AppendString(out, e.Meta);
  if (!e.Action.empty()) {
    key(out, "action");
    AppendString(out, e.Action);
  }
  if (e.Alert != 0) {
    key(out, "alert");
    out += std::to_string(e.Alert);
  }
  if (e.Internal) {
    key(out, "internal");
    out += "true";
  }
  if (e.Resolved) {
    key(out, "resolved");
    out += "true";
  }
  out += '}';
  return out;
}

std::string MarshalConfigData(const ConfigData& data) {
  std::string out = "{\"Elems\":{";
  bool first = true;
  // Option names are data, so they are escaped by AppendString instead of going through key.
  // Values are written as given: Sensitive only adds a flag, and any masking must come earlier.
  for (const auto& [name, elem] : data.Elems) {
    if (!first) {
      out += ',';
    }
    first = false;
    AppendString(out, name);
    out += ":{\"value\":";
    if (elem.Value) {
      AppendString(out, *elem.Value);
    } else {
      out += "null";
    }
    if (!elem.Source.empty()) {
      out += ",\"source\":";
      AppendString(out, elem.Source);
    }
    if (elem.Sensitive) {
      out += ",\"sensitive\":true";
    }
    out += '}';
  }
  out += "}}";
  return out;
}

std::string MarshalProfile(const std::string& bytes) {
  // The Base64 alphabet has no character that JSON escapes, so bare quotes are enough; empty input
  // gives "".
  return '"' + core::text::Base64(bytes) + '"';
}

}  // namespace qb::api
