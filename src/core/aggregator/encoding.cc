#include "core/aggregator/encoding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <system_error>

#include "core/base/check.h"
#include "core/base/panic.h"

namespace qb::core::aggregator {

namespace {

void appendDecimal(double v, std::string& buf) {
  if (std::isnan(v)) {
    buf += "NaN";
    return;
  }
  if (std::isinf(v)) {
    buf += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Counts and totals are whole numbers: below 2^53 their digits are exactly the shortest
  // text, and writing them as integers takes a fraction of the general conversion's time.
  // Negative zero keeps its sign, which only the general path writes.
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  if (v == std::trunc(v) && std::fabs(v) < kExactIntegers && !(v == 0 && std::signbit(v))) {
    std::array<char, 20> digits{};
    const auto [end, ec] =
        std::to_chars(digits.data(), digits.data() + digits.size(), static_cast<int64_t>(v));
    QB_CHECK(ec == std::errc());
    buf.append(digits.data(), end);
    return;
  }
  // Fixed form without a precision is the shortest text that reads back exactly. The longest
  // is the smallest subnormal: "0." and 323 zeros before its digits; the largest double has
  // 309 digits.
  std::array<char, 400> text{};
  const auto [end, ec] =
      std::to_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  QB_CHECK(ec == std::errc());
  buf.append(text.data(), end);
}

void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void putU32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

void putU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

void AppendTextValue(double value, uint8_t type, std::string& buf) {
  switch (type) {
    case telemetry::kTypeCount:
    case telemetry::kTypeTotal:
    case telemetry::kTypeGauge:
      appendDecimal(value, buf);
      return;
    case telemetry::kTypeDuration:
      appendDecimal(value / 1000, buf);
      buf += "us";
      return;
    default:
      throw Panic(std::string("unimplemented type") + static_cast<char>(type));
  }
}

void encodeObservation(const telemetry::Observation& obs, std::string& buf) {
  // Checked before anything of the line is written, so a refused type leaves no half line.
  switch (obs.Type) {
    case telemetry::kTypeCount:
    case telemetry::kTypeTotal:
    case telemetry::kTypeGauge:
    case telemetry::kTypeDuration:
      break;
    default:
      throw Panic(std::string("unimplemented type") + static_cast<char>(obs.Type));
  }
  if (obs.Host != 0) {
    std::array<char, 20> digits{};
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), obs.Host);
    QB_CHECK(ec == std::errc());
    buf.append(digits.data(), end);
    buf += ' ';
  }
  buf += obs.Name;
  buf += ' ';
  AppendTextValue(obs.Value, obs.Type, buf);
  buf += ' ';
  buf += static_cast<char>(obs.Type);
}

BinbufResult encodeObservationsBinbuf(std::span<const telemetry::Observation> obs,
                                      std::span<uint8_t> buf) {
  // Sized first, so every byte is written once and a message that would not fit is never begun.
  // The length field is 16 bits: a buffer larger than that is used only up to 65535 bytes.
  const size_t limit = std::min<size_t>(buf.size(), 0xffff);
  size_t total = kBinHeaderSize;
  size_t n = 0;
  for (const telemetry::Observation& o : obs) {
    if (o.Name.size() > kMaxBinNameSize) {
      break;
    }
    const size_t next = total + kBinRecordOverhead + o.Name.size();
    if (next > limit) {
      break;
    }
    total = next;
    ++n;
  }
  if (n == 0) {
    return {};
  }
  uint8_t* p = buf.data();
  putU16(p, static_cast<uint16_t>(total));
  putU16(p + 2, static_cast<uint16_t>(n));
  putU64(p + 4, obs[0].Host);
  putU32(p + 12, obs[0].Timestamp.Seconds());
  p += kBinHeaderSize;
  for (size_t i = 0; i < n; ++i) {
    const telemetry::Observation& o = obs[i];
    putU64(p, std::bit_cast<uint64_t>(o.Value));
    p[8] = o.Type;
    p[9] = static_cast<uint8_t>(o.Name.size());
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the name is length-prefixed, as sent
    std::memcpy(p + kBinRecordOverhead, o.Name.data(), o.Name.size());
    p += kBinRecordOverhead + o.Name.size();
  }
  return {n, total};
}

}  // namespace qb::core::aggregator
