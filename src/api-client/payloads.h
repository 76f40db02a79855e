#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "taskstate/status.h"

namespace qb::api {

// The payloads the agent sends, each with the one JSON form the service reads: members in the
// order below under their keys, map keys in ascending order, the marked members left out when
// empty, <, > and & escaped. Plain values, any thread.

// The check-in body.
struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  uint32_t Started = 0;  // Unix seconds
  std::string Sha;
  uint32_t Ts = 0;  // Unix seconds of this check-in
  std::vector<taskstate::AgentTaskStatus> Tasks;
};

// One event. Duration and Score must be finite to be sent.
struct Event {
  uint32_t Start = 0;  // Unix seconds
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;      // "Agent Startup"
  std::string Category;  // left out when empty
  std::string Group;     // Create sends "system" when empty
  std::string Metric;
  double Duration = 0;
  std::string Level;  // "info"
  double Score = 0;
  uint64_t Digest = 0;  // written as its decimal digits inside a string
  std::string Message;
  std::string Meta;
  std::string Action;     // left out when empty
  uint32_t Alert = 0;     // left out when 0
  bool Internal = false;  // left out when false
  bool Resolved = false;  // left out when false
};

// One option in the configuration report.
struct ConfigElem {
  std::optional<std::string> Value;  // null when absent
  std::string Source;                // left out when empty
  bool Sensitive = false;            // left out when false
};

// The configuration report: every option by name. Its one key is "Elems", capital E.
struct ConfigData {
  std::map<std::string, ConfigElem> Elems;
};

// The compact JSON texts, without a final newline. Only an event can fail (a duration or score
// that is not a finite number).
std::string MarshalAgentStatus(const AgentStatus& status);
Result<std::string> MarshalEvent(const Event& event);
std::string MarshalConfigData(const ConfigData& data);
// The profile bytes as one JSON string in standard Base64.
std::string MarshalProfile(const std::string& bytes);

}  // namespace qb::api
