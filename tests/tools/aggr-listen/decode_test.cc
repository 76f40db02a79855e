/*
 * Follows observations from the bytes an agent sends to the lines an operator reads: decoding one
 * message, cutting a stream into messages, reading the text form, then the built tool and the
 * listener over real sockets. Binary input comes from the aggregator's own encoder, so encoder and
 * decoder are held to one layout, and the malformed cases are made by changing single bytes of a
 * good message. The socket tests let the kernel pick the UDP port and read it back before sending.
 */
#include "tools/aggr-listen/decode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/aggregator/encoding.h"
#include "support/child_process.h"
#include "support/process.h"
#include "support/wait.h"
#include "tools/aggr-listen/listener.h"

namespace qb::tools::aggr_listen {
namespace {

using namespace std::chrono_literals;
using core::telemetry::Observation;

// The buffer is cut to the size the encoder reports, because the decoder compares the length field
// with the exact number of bytes it is given.
std::vector<uint8_t> Message(const std::vector<Observation>& obs) {
  std::vector<uint8_t> buf(7735);
  auto r = core::aggregator::encodeObservationsBinbuf(obs, buf);
  buf.resize(r.size);
  return buf;
}

// The two records encode to 56 bytes, a number that the expected errors below repeat; another name
// length or record count would change it.
const std::vector<Observation> kObs = {
    {42, "agents.a.b", 3, 'c', core::ts::Ts(1600000000), 0},
    {42, "agents.a.t", 1500, 't', core::ts::Ts(1600000000), 0},
};

TEST(DecodeBinbufTest, ReadsWhatTheEncoderWrites) {
  auto got = DecodeBinbuf(Message(kObs));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(FormatObservation((*got)[0]), "host=42 ts=1600000000 agents.a.b 3 c");
  // A value of type 't' is printed as a duration, here 1500 nanoseconds as 1.5us, while the count
  // above stays a plain number.
  EXPECT_EQ(FormatObservation((*got)[1]), "host=42 ts=1600000000 agents.a.t 1.5us t");
  // Type code 1 is not a printable character, so the formatter must show it as an escape instead
  // of putting a raw control byte on the line.
  Observation odd{1, "x", 2, 0x01, core::ts::Ts(5), 0};
  got = DecodeBinbuf(Message({odd}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(FormatObservation(got->front()), "host=1 ts=5 x 2 \\x01");
}

TEST(DecodeBinbufTest, RefusesMessagesThatDoNotAddUp) {
  const std::vector<uint8_t> good = Message(kObs);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  std::vector<uint8_t> short_header(good.begin(), good.begin() + 10);
  std::vector<uint8_t> wrong_length = good;
  // Bytes 0 and 1 hold the message length, high byte first, so this turns 56 into 57 while the
  // size stays 56.
  wrong_length[1] += 1;
  std::vector<uint8_t> extra = good;
  extra.push_back(0);
  // The length is raised along with the added byte, so the length check passes and the decoder
  // gets as far as finding one byte left over after record 2.
  extra[1] += 1;
  std::vector<uint8_t> too_many = good;
  // Byte 3 is the low byte of the record count. The length is still right, so two records are read
  // before the third is found to be missing.
  too_many[3] = 3;
  std::vector<uint8_t> long_name = good;
  // Skips the 16-byte header and lands on the first record's name length. A length of 200 is more
  // than the whole 56-byte message, so the name cannot fit.
  long_name[16 + 9] = 200;
  const std::vector<Case> cases = {
      {"shorter than a header", short_header, "message of 10 bytes is shorter than its header"},
      {"length field", wrong_length, "length field 57 for a message of 56 bytes"},
      {"bytes after the records", extra, "1 bytes after the last of 2 records"},
      {"more records than bytes", too_many, "record 3 of 3 cut short"},
      {"name past the end", long_name, "name of record 1 of 2 cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeBinbuf(c.bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(StreamFramerTest, CutsMessagesWhereverTheBytesAreSplit) {
  std::vector<uint8_t> stream = Message(kObs);
  const std::vector<uint8_t> second = Message({kObs[0]});
  stream.insert(stream.end(), second.begin(), second.end());
  // The sizes cover different cuts: 1 splits even the length field, 62 delivers the 56-byte first
  // message with the beginning of the second, and 1000 brings both at once.
  for (size_t chunk : {1, 2, 7, 16, 62, 1000}) {
    SCOPED_TRACE(chunk);
    StreamFramer f;
    std::vector<std::vector<uint8_t>> got;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      f.Append(std::span<const uint8_t>(stream).subspan(at, std::min(chunk, stream.size() - at)));
      // One append can complete several messages, so Next is called until it has none. Its result
      // has two layers: an error means the stream is broken, an empty optional only that more
      // bytes are needed.
      for (;;) {
        auto next = f.Next();
        ASSERT_TRUE(next.has_value());
        if (!*next) {
          break;
        }
        got.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Message(kObs));
    EXPECT_EQ(got[1], second);
    EXPECT_EQ(f.Buffered(), 0u);
  }
  StreamFramer broken;
  // A length of 3 is shorter than a header, so waiting for more bytes could never help; the framer
  // must report an error instead of asking for more.
  const std::vector<uint8_t> zero = {0, 3, 0, 0};
  broken.Append(zero);
  auto next = broken.Next();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().message(), "length field 3 cannot start a message");
}

TEST(DecodeTextTest, ReadsLinesWithAndWithoutHost) {
  // The first line has four words and starts with the host, the second has three and falls back to
  // host 0. Text carries no time, hence "ts=-".
  auto got = DecodeText("42 agents.a.b 3 c\nagents.a.t 1.5us t\n");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(FormatTextLine((*got)[0]), "host=42 ts=- agents.a.b 3 c");
  EXPECT_EQ(FormatTextLine((*got)[1]), "host=0 ts=- agents.a.t 1.5us t");
  EXPECT_FALSE(DecodeText("one two").has_value());
  // The number of words is right here, but x is no host number and z is no value.
  EXPECT_FALSE(DecodeText("x y z zz").has_value());
  EXPECT_FALSE(LooksBinary(std::vector<uint8_t>{'4', '2', ' ', 'a'}));
  EXPECT_TRUE(LooksBinary(Message(kObs)));
}

// The tool as an operator runs it: what an agent sends shows up as one line per observation.
TEST(AggrListenToolTest, PrintsEachObservation) {
  qb::testing::TempDir dir;
  qb::testing::ChildProcess tool(
      {qb::testing::BuiltBinary("tools/aggr-listen/aggr-listen"), "--udp", "127.0.0.1:0"}, {},
      dir / "out", dir / "err");
  std::string port;
  ASSERT_TRUE(qb::testing::WaitFor(
      [&] {
        std::string out = qb::testing::ReadWholeFile(dir / "out");
        auto at = out.find("listening on udp 127.0.0.1:");
        // The file may be read while the tool is still writing it. Waiting for the line's end
        // keeps a half-written port number from being taken as the whole one.
        if (at == std::string::npos || out.find('\n', at) == std::string::npos) {
          return false;
        }
        port = out.substr(at + 27, out.find('\n', at) - at - 27);
        return true;
      },
      10000ms));
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto message = Message(kObs);
  // Sent to the same socket as the binary message, so the tool has to tell the two forms apart for
  // each datagram.
  const std::string text = "7 agents.a.b 0.25 g\n";
  ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  EXPECT_TRUE(qb::testing::WaitFor(
      [&] {
        std::string out = qb::testing::ReadWholeFile(dir / "out");
        // The trailing newlines in both searches make sure that complete lines are matched.
        return out.find("udp host=42 ts=1600000000 agents.a.t 1.5us t\n") != std::string::npos &&
               out.find("udp host=7 ts=- agents.a.b 0.25 g\n") != std::string::npos;
      },
      10000ms))
      << qb::testing::ReadWholeFile(dir / "out");
  // The exit code of 0 shows that the tool handles the signal and ends in order; a process killed
  // by SIGTERM would have no exit code of its own.
  tool.Signal(SIGTERM);
  EXPECT_EQ(tool.WaitExit(5000ms), std::optional<int>(0));
}

// A listener that stops in order hands over everything a writer managed to send, and the writer
// learns at its next write that nobody reads any more: nothing counted as written is lost.
TEST(ListenerTest, DrainKeepsWhatWasSentAndFailsLaterWrites) {
  qb::testing::TempDir dir;
  const std::string path = dir / "aggr.sock";
  auto listener = Listener::Open({.unix_path = path, .udp_address = "127.0.0.1:0"});
  ASSERT_TRUE(listener) << listener.error().message();

  int stream = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed above, which supplies the null byte that ends the copied path.
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::connect(stream, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connect before the listener accepts, so this polls until the connection
  // has been taken over. The writes below then belong to an accepted stream.
  ASSERT_TRUE(qb::testing::WaitFor(
      [&] {
        (*listener)->Poll(10ms);
        return (*listener)->Accepted() == 1;
      },
      5000ms));
  auto message = Message(kObs);
  // A stream socket keeps no boundaries between sends, so the listener must cut these bytes back
  // into three messages.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::send(stream, message.data(), message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(message.size()));
  }
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto port = (*listener)->UdpAddress().substr(10);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(udp, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);

  // Nothing polled since the writes: all of it is still queued in the kernel.
  std::vector<Arrival> drained = (*listener)->Drain();
  int unix_messages = 0;
  int udp_messages = 0;
  for (const Arrival& a : drained) {
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.bytes, message);
    (a.transport == "unix" ? unix_messages : udp_messages)++;
  }
  EXPECT_EQ(unix_messages, 3);
  EXPECT_EQ(udp_messages, 1);

  // MSG_NOSIGNAL turns the broken connection into a return value with errno set; without it
  // SIGPIPE would end the test process.
  EXPECT_EQ(::send(stream, message.data(), message.size(), MSG_NOSIGNAL), -1);
  EXPECT_EQ(errno, EPIPE);
  // Draining also closes the way in: a new writer cannot connect to the path, so it does not send
  // into a queue that nobody reads.
  int again = ::socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_NE(::connect(again, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(again);
  ::close(stream);
  ::close(udp);
}

}  // namespace
}  // namespace qb::tools::aggr_listen
