/*
 * Turns the aggregator's wire bytes into observations or text lines, and those into printable
 * text. Stream bytes pass through StreamFramer, which cuts out whole messages for DecodeBinbuf;
 * for a datagram, LooksBinary tells whether DecodeBinbuf or DecodeText applies. The decoder, the
 * framer and LooksBinary read the length field with the same big-endian helper, so they agree on
 * it. The framer alone keeps state between calls, and malformed input comes back as a failed
 * Result.
 */
#include "tools/aggr-listen/decode.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <utility>

#include "core/aggregator/encoding.h"
#include "core/format/format.h"

namespace qb::tools::aggr_listen {

namespace {

using core::telemetry::Observation;

// Folds n bytes, most significant first: 01 2C gives 1 * 256 + 44 = 300. Bounds are the caller's
// job.
uint64_t getBE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    v = (v << 8) | p[i];
  }
  return v;
}

// Printable characters stand for themselves; a space, a control byte or anything from 127 up
// becomes a hex escape, so type 7 prints as \x07.
std::string typeText(uint8_t type) {
  if (type > 32 && type < 127) {
    return std::string(1, static_cast<char>(type));
  }
  return core::format::Sprintf(
      "\\x%s", std::string{"0123456789abcdef"[type >> 4], "0123456789abcdef"[type & 15]});
}

}  // namespace

Result<std::vector<Observation>> DecodeBinbuf(std::span<const uint8_t> message) {
  using core::aggregator::kBinHeaderSize;
  using core::aggregator::kBinRecordOverhead;
  // The header fields are read at fixed offsets up to byte 15, so this check has to come first.
  if (message.size() < kBinHeaderSize) {
    return Fail(
        core::format::Sprintf("message of %d bytes is shorter than its header", message.size()));
  }
  const size_t length = getBE(message.data(), 2);
  if (length != message.size()) {
    return Fail(
        core::format::Sprintf("length field %d for a message of %d bytes", length, message.size()));
  }
  const size_t count = getBE(message.data() + 2, 2);
  const uint64_t host = getBE(message.data() + 4, 8);
  const auto second = core::ts::Ts(static_cast<uint32_t>(getBE(message.data() + 12, 4)));
  std::vector<Observation> out;
  // The count is a two-byte field, so a false one reserves room for at most 65535 observations.
  out.reserve(count);
  size_t at = kBinHeaderSize;
  for (size_t i = 0; i < count; ++i) {
    // at never passes message.size(), because both checks precede the step forward, so this
    // unsigned subtraction cannot wrap.
    if (message.size() - at < kBinRecordOverhead) {
      return Fail(core::format::Sprintf("record %d of %d cut short", i + 1, count));
    }
    const uint8_t* r = message.data() + at;
    const size_t name_size = r[9];
    if (message.size() - at - kBinRecordOverhead < name_size) {
      return Fail(core::format::Sprintf("name of record %d of %d cut short", i + 1, count));
    }
    Observation o;
    o.Host = host;
    o.Timestamp = second;
    // The eight bytes are the bit pattern of a double, not an integer to convert: 3F F0 and six
    // zero bytes give 1.0.
    o.Value = std::bit_cast<double>(getBE(r, 8));
    o.Type = r[8];
    o.Name.assign(reinterpret_cast<const char*>(r + kBinRecordOverhead), name_size);
    out.push_back(std::move(o));
    at += kBinRecordOverhead + name_size;
  }
  if (at != message.size()) {
    return Fail(
        core::format::Sprintf("%d bytes after the last of %d records", message.size() - at, count));
  }
  return out;
}

Result<std::vector<TextLine>> DecodeText(std::string_view datagram) {
  std::vector<TextLine> out;
  while (!datagram.empty()) {
    size_t end = datagram.find('\n');
    std::string_view line = datagram.substr(0, end);
    // A closing newline leaves nothing and ends the loop; a blank line in between becomes one
    // empty field and fails below.
    datagram = end == std::string_view::npos ? std::string_view() : datagram.substr(end + 1);
    std::vector<std::string_view> fields;
    for (size_t from = 0;;) {
      size_t space = line.find(' ', from);
      fields.push_back(line.substr(from, space - from));
      if (space == std::string_view::npos) {
        break;
      }
      from = space + 1;
    }
    // The last field must be one character, since the type is taken from its first byte.
    if ((fields.size() != 3 && fields.size() != 4) || fields.back().size() != 1) {
      return Fail("not a text line: \"" + std::string(line) + "\"");
    }
    TextLine t;
    if (fields.size() == 4) {
      std::string_view host = fields[0];
      auto [ptr, ec] = std::from_chars(host.data(), host.data() + host.size(), t.host);
      // The whole field must be digits, so "12x" fails. Zero is refused because it marks a line
      // without a host.
      if (ec != std::errc() || ptr != host.data() + host.size() || t.host == 0) {
        return Fail("not a host: \"" + std::string(host) + "\"");
      }
      fields.erase(fields.begin());
    }
    t.name = fields[0];
    t.value = fields[1];
    t.type = static_cast<uint8_t>(fields[2][0]);
    out.push_back(std::move(t));
  }
  return out;
}

bool LooksBinary(std::span<const uint8_t> datagram) {
  return datagram.size() >= core::aggregator::kBinHeaderSize &&
         getBE(datagram.data(), 2) == datagram.size();
}

void StreamFramer::Append(std::span<const uint8_t> bytes) {
  // Next only moves start_ forward; the consumed bytes are released here, once nothing unread
  // follows them.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<std::vector<uint8_t>>> StreamFramer::Next() {
  if (Buffered() < 2) {
    return std::optional<std::vector<uint8_t>>();
  }
  const size_t length = getBE(buffer_.data() + start_, 2);
  // A length of 0 would otherwise yield empty messages for ever without moving start_.
  if (length < core::aggregator::kBinHeaderSize) {
    return Fail(core::format::Sprintf("length field %d cannot start a message", length));
  }
  if (Buffered() < length) {
    return std::optional<std::vector<uint8_t>>();
  }
  auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
  // Copied out, because a later Append may clear or reallocate the buffer.
  std::vector<uint8_t> message(first, first + static_cast<std::ptrdiff_t>(length));
  start_ += length;
  return std::optional<std::vector<uint8_t>>(std::move(message));
}

std::string FormatObservation(const Observation& o) {
  std::string value;
  // Unknown types travel in binary records; their value is shown as a plain number.
  const bool known = o.Type == 'c' || o.Type == 'd' || o.Type == 'g' || o.Type == 't';
  core::aggregator::AppendTextValue(o.Value, known ? o.Type : 'g', value);
  return core::format::Sprintf("host=%d ts=%d %s %s %s", o.Host, o.Timestamp.Seconds(), o.Name,
                               value, typeText(o.Type));
}

std::string FormatTextLine(const TextLine& line) {
  return core::format::Sprintf("host=%d ts=- %s %s %s", line.host, line.name, line.value,
                               typeText(line.type));
}

}  // namespace qb::tools::aggr_listen
