#include "prof/profile.h"

#include <chrono>
#include <unordered_map>
#include <utility>

#include "core/gzip/gzip.h"
#include "prof/symbols.h"

namespace qb::prof {

namespace wire {

void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void AppendVarintField(std::string& out, int field, uint64_t v) {
  AppendVarint(out, static_cast<uint64_t>(field) << 3);
  AppendVarint(out, v);
}

void AppendBytesField(std::string& out, int field, std::string_view bytes) {
  AppendVarint(out, (static_cast<uint64_t>(field) << 3) | 2);
  AppendVarint(out, bytes.size());
  out.append(bytes);
}

void AppendPackedField(std::string& out, int field, std::span<const uint64_t> values) {
  if (values.empty()) {
    return;  // an empty repeated field is left out, as every encoder writes it
  }
  std::string packed;
  for (uint64_t v : values) {
    AppendVarint(packed, v);
  }
  AppendBytesField(out, field, packed);
}

}  // namespace wire

namespace {

using wire::AppendBytesField;
using wire::AppendPackedField;
using wire::AppendVarintField;

// Field numbers of profile.proto.
enum ProfileField {
  kSampleType = 1,
  kSample = 2,
  kMapping = 3,
  kLocation = 4,
  kFunction = 5,
  kStringTable = 6,
  kTimeNanos = 9,
  kDurationNanos = 10,
  kPeriodType = 11,
  kPeriod = 12,
};

class StringTable {
 public:
  StringTable() { Index(""); }  // entry 0 is always the empty text
  uint64_t Index(const std::string& s) {
    auto [it, added] = index_.try_emplace(s, strings_.size());
    if (added) {
      strings_.push_back(s);
    }
    return it->second;
  }
  const std::vector<std::string>& Strings() const { return strings_; }

 private:
  std::unordered_map<std::string, uint64_t> index_;
  std::vector<std::string> strings_;
};

std::string valueType(StringTable& strings, const ValueType& vt) {
  std::string m;
  AppendVarintField(m, 1, strings.Index(vt.type));
  AppendVarintField(m, 2, strings.Index(vt.unit));
  return m;
}

}  // namespace

ProfileBuilder::ProfileBuilder(std::vector<ValueType> sample_types, ValueType period_type,
                               int64_t period)
    : sample_types_(std::move(sample_types)),
      period_type_(std::move(period_type)),
      period_(period),
      // Viewers print when a profile was taken; a pass over a span sets its start instead.
      time_nanos_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count()) {}

void ProfileBuilder::AddSample(std::span<const uint64_t> frames, std::span<const int64_t> values,
                               std::vector<Label> labels) {
  samples_.push_back(Sample{Stack(frames.begin(), frames.end()),
                            std::vector<int64_t>(values.begin(), values.end()), std::move(labels)});
}

// Longer than our usual limit on purpose: the message is written in field order, and its
// location, function and string tables refer to each other, so they are filled in one pass.
std::string ProfileBuilder::Encode() const {
  StringTable strings;
  std::string out;
  for (const ValueType& vt : sample_types_) {
    AppendBytesField(out, kSampleType, valueType(strings, vt));
  }
  // Every string goes into the table before the table is written.
  const std::string period_type = valueType(strings, period_type_);

  // One location per distinct address, numbered in order of appearance; all of them named in one
  // go. One function per distinct name.
  std::unordered_map<uint64_t, uint64_t> location_of;  // address -> location id
  std::vector<uint64_t> addresses;
  for (const Sample& sample : samples_) {
    for (uint64_t a : sample.frames) {
      if (location_of.try_emplace(a, addresses.size() + 1).second) {
        addresses.push_back(a);
      }
    }
  }
  Symbolizer symbolizer;
  const std::vector<Symbolizer::Symbol> symbols = symbolizer.LookupAll(addresses);
  std::unordered_map<std::string, uint64_t> function_of;  // name -> function id
  std::string functions;
  auto function_id = [&](const std::string& name) {
    auto [it, added] = function_of.try_emplace(name, function_of.size() + 1);
    if (added) {
      std::string f;
      AppendVarintField(f, 1, it->second);
      AppendVarintField(f, 2, strings.Index(name));
      AppendVarintField(f, 3, strings.Index(name));
      AppendBytesField(functions, kFunction, f);
    }
    return it->second;
  };
  std::string locations;
  for (size_t i = 0; i < addresses.size(); ++i) {
    std::string loc;
    AppendVarintField(loc, 1, i + 1);
    std::string name;
    if (addresses[i] == kTruncatedFrame) {
      name = std::string(kTruncatedName);
    } else {
      if (symbols[i].module >= 0) {
        AppendVarintField(loc, 2, static_cast<uint64_t>(symbols[i].module) + 1);
      }
      AppendVarintField(loc, 3, addresses[i]);
      name = symbols[i].name;
    }
    if (!name.empty()) {
      std::string line;
      AppendVarintField(line, 1, function_id(name));
      AppendBytesField(loc, 4, line);
    }
    AppendBytesField(locations, kLocation, loc);
  }

  for (const Sample& s : samples_) {
    std::string m;
    std::vector<uint64_t> ids;
    ids.reserve(s.frames.size());
    for (uint64_t a : s.frames) {
      ids.push_back(location_of.at(a));
    }
    AppendPackedField(m, 1, ids);
    std::vector<uint64_t> values(s.values.begin(), s.values.end());  // two's complement, as int64
    AppendPackedField(m, 2, values);
    for (const Label& l : s.labels) {
      std::string lm;
      AppendVarintField(lm, 1, strings.Index(l.key));
      if (!l.str.empty()) {
        AppendVarintField(lm, 2, strings.Index(l.str));
      } else {
        AppendVarintField(lm, 3, static_cast<uint64_t>(l.num));
        if (!l.num_unit.empty()) {
          AppendVarintField(lm, 4, strings.Index(l.num_unit));
        }
      }
      AppendBytesField(m, 3, lm);
    }
    AppendBytesField(out, kSample, m);
  }

  // Every module is listed, so that location mapping ids stay valid. A file of our own holds the
  // names, already in the locations, so viewers need not look for it; no file names or line
  // numbers are read, and the kernel's vDSO is named by no file at all.
  const auto& modules = symbolizer.Modules();
  for (size_t i = 0; i < modules.size(); ++i) {
    std::string mm;
    AppendVarintField(mm, 1, i + 1);
    AppendVarintField(mm, 2, modules[i].start);
    AppendVarintField(mm, 3, modules[i].limit);
    AppendVarintField(mm, 4, modules[i].file_offset);
    AppendVarintField(mm, 5, strings.Index(modules[i].path));
    if (modules[i].has_functions) {
      AppendVarintField(mm, 7, 1);
    }
    AppendBytesField(out, kMapping, mm);
  }
  out += locations;
  out += functions;
  for (const std::string& s : strings.Strings()) {
    AppendBytesField(out, kStringTable, s);
  }
  if (time_nanos_ != 0) {
    AppendVarintField(out, kTimeNanos, static_cast<uint64_t>(time_nanos_));
  }
  if (duration_nanos_ != 0) {
    AppendVarintField(out, kDurationNanos, static_cast<uint64_t>(duration_nanos_));
  }
  AppendBytesField(out, kPeriodType, period_type);
  AppendVarintField(out, kPeriod, static_cast<uint64_t>(period_));
  return out;
}

Status ProfileBuilder::WriteGzip(std::string* out) const { return Gzip(Encode(), out); }

Status Gzip(std::string_view data, std::string* out) {
  // Profiles are a few kilobytes.
  Status done = core::gzip::Gzip(data, out, core::gzip::SmallBodies());
  if (!done) {
    return Fail(done.error().Prefixed("prof: "));
  }
  return Ok();
}

}  // namespace qb::prof
