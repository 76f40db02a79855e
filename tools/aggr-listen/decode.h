#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/telemetry/telemetry.h"

namespace qb::tools::aggr_listen {

// Reads what an agent sends to qb-aggregator, for the listener tool and the tests. Plain
// functions of their input; any thread.

// One whole binary message: the 16-byte header (length, count, host, second) and its records.
// Every observation gets the header's host and second. Fails on a length field that is not the
// message's size, and on records that do not end exactly at the end of the message.
Result<std::vector<core::telemetry::Observation>> DecodeBinbuf(std::span<const uint8_t> message);

// One line of the text form: "[host ]name value type". The value is kept as written.
struct TextLine {
  uint64_t host = 0;
  std::string name;
  std::string value;
  uint8_t type = 0;
};

// A text datagram: lines separated by newlines, the last one possibly closed by one too.
Result<std::vector<TextLine>> DecodeText(std::string_view datagram);

// Whether a datagram is a binary message rather than text: its first two bytes are its length.
// Text cannot look like that: its first two bytes are printable, so they would read as a
// length of at least 8224, beyond any datagram the agent sends.
bool LooksBinary(std::span<const uint8_t> datagram);

// Cuts a byte stream into the binary messages it carries, by their length fields.
class StreamFramer {
 public:
  void Append(std::span<const uint8_t> bytes);
  // The next whole message; nothing while it is incomplete. A length field below the header's
  // size cannot start a message, so the stream is beyond repair from there: an error.
  Result<std::optional<std::vector<uint8_t>>> Next();
  // Bytes held that do not make a whole message yet.
  size_t Buffered() const { return buffer_.size() - start_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
};

// The text a listener prints for one observation: "host=<h> ts=<second or -> <name> <value>
// <type>", the value written as the agent's text form writes it.
std::string FormatObservation(const core::telemetry::Observation& o);
std::string FormatTextLine(const TextLine& line);

}  // namespace qb::tools::aggr_listen
