#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace qb::prof {

// A frame address that stands for every sample beyond a table's cap of distinct stacks.
inline constexpr uint64_t kTruncatedFrame = 1;
inline constexpr std::string_view kTruncatedName = "truncated";

// Frames are stored as the address to name: the interrupted instruction or a coroutine's resume
// address as they are, a return address less one so that it falls inside the calling line's
// function even when the call is the function's last instruction.
using Stack = std::vector<uint64_t>;

struct ValueType {
  std::string type;
  std::string unit;
};

struct Label {
  std::string key;
  std::string str;  // a text label, or
  int64_t num = 0;  // a number with its unit when str is empty
  std::string num_unit;
};

// Collects the samples of one profile and writes it in the profile form that profile viewers read
// (a protocol-buffer message, gzip-compressed). Symbols are looked up when it is written.
class ProfileBuilder {
 public:
  ProfileBuilder(std::vector<ValueType> sample_types, ValueType period_type, int64_t period);

  void SetTime(int64_t time_nanos, int64_t duration_nanos) {
    time_nanos_ = time_nanos;
    duration_nanos_ = duration_nanos;
  }
  // Frames leaf first; one value per sample type.
  void AddSample(std::span<const uint64_t> frames, std::span<const int64_t> values,
                 std::vector<Label> labels = {});
  size_t SampleCount() const { return samples_.size(); }

  // The uncompressed message.
  std::string Encode() const;
  // The message gzip-compressed, appended to out.
  Status WriteGzip(std::string* out) const;

 private:
  struct Sample {
    Stack frames;
    std::vector<int64_t> values;
    std::vector<Label> labels;
  };
  std::vector<ValueType> sample_types_;
  ValueType period_type_;
  int64_t period_;
  int64_t time_nanos_;
  int64_t duration_nanos_ = 0;
  std::vector<Sample> samples_;
};

// gzip of data at the default level, appended to out.
Status Gzip(std::string_view data, std::string* out);

// The few protocol-buffer wire forms the profile needs. Exposed for the tests' decoder.
namespace wire {
void AppendVarint(std::string& out, uint64_t v);
void AppendVarintField(std::string& out, int field, uint64_t v);
void AppendBytesField(std::string& out, int field, std::string_view bytes);
void AppendPackedField(std::string& out, int field, std::span<const uint64_t> values);
}  // namespace wire

}  // namespace qb::prof
