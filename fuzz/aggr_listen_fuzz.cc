// Feeds one input to the listener tool's decoders of what an agent sends to the aggregator, and
// checks them against the agent's own encoders in both directions: a binary message that decodes
// is written again byte for byte by the agent's encoder, a text datagram that decodes reads the
// same when its lines are written back, and observations made from the input, encoded by the
// agent in either form, decode to the same names, types and values.
//
// Input layout: the whole input is at once a binary message, a text datagram and a byte stream
// for the framer. Read as observations it is a host (8 bytes, big-endian), a second (4 bytes),
// then records of value (binary64 bits, 8), type (1 byte, taken modulo the four types), name
// length (1) and the name; blanks and newlines in names are replaced, since the text form cannot
// carry them.

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/aggregator/encoding.h"
#include "core/telemetry/telemetry.h"
#include "fuzz/fuzz_support.h"
#include "tools/aggr-listen/decode.h"

namespace {

using qb::core::telemetry::Observation;
using qb::tools::aggr_listen::TextLine;
namespace aggregator = qb::core::aggregator;
namespace listen = qb::tools::aggr_listen;

using qb::fuzz::check;

uint64_t getBE(std::span<const uint8_t> p, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    v = (v << 8) | p[at + i];
  }
  return v;
}

void fuzzBinary(std::span<const uint8_t> input) {
  auto decoded = listen::DecodeBinbuf(input);
  if (!decoded) {
    check(!decoded.error().message().empty());
    return;
  }
  for (const Observation& o : *decoded) {
    (void)listen::FormatObservation(o);
  }
  std::vector<uint8_t> buf(input.size() + 1);
  const aggregator::BinbufResult written = aggregator::encodeObservationsBinbuf(*decoded, buf);
  check(written.n == decoded->size());
  if (written.n > 0) {
    check(std::equal(input.begin(), input.end(), buf.begin()) && written.size == input.size());
  }
}

void fuzzText(std::string_view datagram) {
  auto lines = listen::DecodeText(datagram);
  if (!lines) {
    check(!lines.error().message().empty());
    return;
  }
  std::string again;
  for (const TextLine& line : *lines) {
    (void)listen::FormatTextLine(line);
    if (line.host != 0) {
      again += std::to_string(line.host) + " ";
    }
    again += line.name + " " + line.value + " " + static_cast<char>(line.type) + "\n";
  }
  auto reread = listen::DecodeText(again);
  check(reread.has_value() && reread->size() == lines->size());
  for (size_t i = 0; i < lines->size(); ++i) {
    const TextLine& a = (*lines)[i];
    const TextLine& b = (*reread)[i];
    check(a.host == b.host && a.name == b.name && a.value == b.value && a.type == b.type);
  }
}

void fuzzFramer(std::span<const uint8_t> input) {
  listen::StreamFramer framer;
  const size_t half = input.size() / 2;
  framer.Append(input.first(half));
  framer.Append(input.subspan(half));
  size_t taken = 0;
  for (;;) {
    auto next = framer.Next();
    if (!next || !*next) {
      break;
    }
    check((*next)->size() >= aggregator::kBinHeaderSize);
    taken += (*next)->size();
  }
  check(taken + framer.Buffered() == input.size());
}

std::vector<Observation> observations(std::span<const uint8_t> input) {
  std::vector<Observation> out;
  if (input.size() < 12) {
    return out;
  }
  const uint64_t host = getBE(input, 0, 8);
  const auto second = qb::core::ts::Ts(static_cast<uint32_t>(getBE(input, 8, 4)));
  static const uint8_t kTypes[] = {qb::core::telemetry::kTypeCount, qb::core::telemetry::kTypeTotal,
                                   qb::core::telemetry::kTypeGauge,
                                   qb::core::telemetry::kTypeDuration};
  size_t at = 12;
  while (input.size() - at >= 10) {
    Observation o;
    o.Host = host;
    o.Timestamp = second;
    o.Value = std::bit_cast<double>(getBE(input, at, 8));
    o.Type = kTypes[input[at + 8] % 4];
    const size_t name_size = std::min<size_t>(input[at + 9], input.size() - at - 10);
    o.Name.assign(reinterpret_cast<const char*>(input.data() + at + 10), name_size);
    for (char& c : o.Name) {
      c = c == ' ' || c == '\n' ? '_' : c;
    }
    at += 10 + name_size;
    out.push_back(std::move(o));
  }
  return out;
}

double readNumber(std::string_view text) {
  if (text == "NaN") {
    return std::nan("");
  }
  if (text == "+Inf" || text == "-Inf") {
    return text[0] == '+' ? INFINITY : -INFINITY;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  check(ec == std::errc() && end == text.data() + text.size());
  return v;
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void fuzzEncoders(std::span<const uint8_t> input) {
  const std::vector<Observation> obs = observations(input);
  if (obs.empty()) {
    return;
  }
  std::string text;
  for (const Observation& o : obs) {
    if (!text.empty()) {
      text += '\n';
    }
    aggregator::encodeObservation(o, text);
  }
  auto lines = listen::DecodeText(text);
  check(lines.has_value() && lines->size() == obs.size());
  for (size_t i = 0; i < obs.size(); ++i) {
    const Observation& o = obs[i];
    const TextLine& line = (*lines)[i];
    check(line.host == o.Host && line.name == o.Name && line.type == o.Type);
    check(line.value.find_first_of("eE") == std::string::npos || line.value.ends_with("Inf"));
    if (o.Type == qb::core::telemetry::kTypeDuration) {
      check(line.value.ends_with("us"));
      check(same(readNumber(std::string_view(line.value).substr(0, line.value.size() - 2)),
                 o.Value / 1000));
    } else {
      // The shortest text reads back as the very same double (a NaN as a NaN).
      check(same(readNumber(line.value), o.Value));
      check(std::signbit(readNumber(line.value)) == std::signbit(o.Value) || std::isnan(o.Value));
    }
  }

  std::vector<uint8_t> buf(1 << 16);
  const aggregator::BinbufResult written = aggregator::encodeObservationsBinbuf(obs, buf);
  check(written.n > 0);
  auto decoded = listen::DecodeBinbuf(std::span<const uint8_t>(buf.data(), written.size));
  check(decoded.has_value() && decoded->size() == written.n);
  for (size_t i = 0; i < written.n; ++i) {
    const Observation& a = obs[i];
    const Observation& b = (*decoded)[i];
    check(b.Host == obs[0].Host && b.Timestamp.Seconds() == obs[0].Timestamp.Seconds());
    check(b.Name == a.Name && b.Type == a.Type &&
          std::bit_cast<uint64_t>(b.Value) == std::bit_cast<uint64_t>(a.Value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  fuzzBinary(input);
  fuzzText(std::string_view(reinterpret_cast<const char*>(data), size));
  fuzzFramer(input);
  fuzzEncoders(input);
  return 0;
}
