#include "core/telemetry/telemetry.h"

#include <utility>

namespace qb::core::telemetry {

void Sample::Add(std::string_view name, double value, uint8_t type) {
  auto it = Points.find(name);
  if (it != Points.end()) {
    it->second.Value = value;
    it->second.Type = type;
    return;
  }
  Points.emplace_hint(it, std::string(name), Specimen{std::string(name), value, type});
}

std::vector<Observation> Sample::GetObservations() const& {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& [key, sp] : Points) {
    out.push_back(Observation{Host, sp.Name, sp.Value, sp.Type, Timestamp, 0});
  }
  return out;
}

std::vector<Observation> Sample::GetObservations() && {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (auto& [key, sp] : Points) {
    out.push_back(Observation{Host, std::move(sp.Name), sp.Value, sp.Type, Timestamp, 0});
  }
  return out;
}

Sample NewSample(uint64_t host, ts::Ts timestamp) { return Sample{host, timestamp, {}}; }

std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

}  // namespace qb::core::telemetry
