/*
 * Builds samples of named values and flattens them into observations. MetricName interns each
 * distinct text in one process-wide table and keeps only a pointer to it, so comparing two names
 * compares pointers. SpecimenMap keeps its points sorted by text, which lets lookups by text use
 * binary search.
 */
#include "core/telemetry/telemetry.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

namespace qb::core::telemetry {

namespace {

// Never destroyed, so a name stays valid in whatever outlives the statics at exit.
struct NameTable {
  std::mutex mu;
  // Set nodes do not move and nothing is erased, so the address of a stored text stays valid as
  // others are added. The transparent comparator allows lookup by string_view without building a
  // string.
  std::set<std::string, std::less<>> texts;
};

NameTable& names() {
  static auto* table = new NameTable();
  return *table;
}

const std::string* emptyName() {
  static const auto* empty = new std::string();
  return empty;
}

bool byText(const Specimen& sp, std::string_view name) { return sp.Name.Text() < name; }

}  // namespace

MetricName::MetricName() : text_(emptyName()) {}

// Empty text takes the shared empty string without touching the lock, so it equals a
// default-constructed name.
MetricName::MetricName(std::string_view text) : text_(emptyName()) {
  if (text.empty()) {
    return;
  }
  NameTable& table = names();
  std::lock_guard lock(table.mu);
  auto it = table.texts.find(text);
  if (it == table.texts.end()) {
    it = table.texts.emplace(text).first;
  }
  text_ = &*it;
}

SpecimenMap::Iterator SpecimenMap::find(std::string_view name) {
  // The const overload does the search; its offset from the start is turned into a mutable
  // iterator, and a miss maps to end().
  return items_.begin() + (std::as_const(*this).find(name) - items_.cbegin());
}

SpecimenMap::ConstIterator SpecimenMap::find(std::string_view name) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), name, byText);
  // lower_bound yields the first name not less than the one sought, which may be a different name,
  // hence the equality test.
  return it != items_.end() && it->Name == name ? it : items_.end();
}

const Specimen& SpecimenMap::at(std::string_view name) const {
  auto it = find(name);
  if (it == items_.end()) {
    throw std::out_of_range("no point named " + std::string(name));
  }
  return *it;
}

void SpecimenMap::Put(MetricName name, double value, uint8_t type) {
  // The same name is the same pointer, so a replacement is found without comparing texts.
  for (Specimen& sp : items_) {
    if (sp.Name == name) {
      sp.Value = value;
      sp.Type = type;
      return;
    }
  }
  if (items_.empty()) {
    // Room for a collector's usual sample at once, rather than in three steps of growth.
    constexpr size_t kUsualPoints = 8;
    items_.reserve(kUsualPoints);
  }
  // Inserting at the lower bound keeps the text order that find depends on.
  auto at = std::lower_bound(items_.begin(), items_.end(), name.Text(), byText);
  items_.insert(at, Specimen{name, value, type});
}

void Sample::Add(std::string_view name, double value, uint8_t type) {
  Points.Put(MetricName(name), value, type);
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const Specimen& sp : Points) {
    out.push_back(Observation{Host, sp.Name.Text(), sp.Value, sp.Type, Timestamp, 0});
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
