#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/telemetry/telemetry.h"

namespace qb::core::aggregator {

// The two wire forms of observations that qb-aggregator reads. Both write into a buffer the
// caller allocates once and reuses, and allocate nothing themselves while it is big enough.

// Appends one text line (no separator, no terminator): "[host ]name value type". The value is
// the shortest decimal that reads back as the same double, never in exponent form; a duration
// ("t", nanoseconds) is written in microseconds with "us" after it. Any type other than "c",
// "d", "g" and "t" is a programming error: Panic("unimplemented type" + the type byte).
void encodeObservation(const telemetry::Observation& obs, std::string& buf);

// Appends the value part of a text line for that type (also what the listener tool prints).
void AppendTextValue(double value, uint8_t type, std::string& buf);

// Binary message layout, all big-endian: a 16-byte header (total length u16, record count u16,
// host u64 and second u32 of the first observation), then records of value (binary64 bits, 8),
// type (1), name length L (1) and the L name bytes.
inline constexpr size_t kBinHeaderSize = 16;
inline constexpr size_t kBinRecordOverhead = 10;
inline constexpr size_t kMaxBinNameSize = 255;

struct BinbufResult {
  size_t n = 0;     // observations encoded, the longest prefix of the list that fits
  size_t size = 0;  // bytes of the message, written from the start of the buffer
};

// Encodes the longest prefix of obs that fits in buf (its size is the limit) as one message.
// Returns n = 0 and leaves buf untouched when the list is empty or its first observation does
// not fit. A name longer than 255 bytes cannot be written in a record: the prefix stops before
// it, so no corrupt record is ever written; callers drop such observations beforehand.
BinbufResult encodeObservationsBinbuf(std::span<const telemetry::Observation> obs,
                                      std::span<uint8_t> buf);

}  // namespace qb::core::aggregator
