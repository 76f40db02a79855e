// aggr-listen: listens where qb-aggregator would and prints every observation an agent sends,
// one line each: the arrival time, how far into its second it came, the transport, then host,
// second, name, value and type. Stops on SIGINT or SIGTERM, as an aggregator that shuts down in
// order: it stops taking connections, shuts the reading side of those it has, and prints what was
// already sent before it exits.
//
//   aggr-listen [--unix PATH] [--udp HOST:PORT] [--rcvbuf BYTES] [--number]
//   (default: --unix /var/run/quorbit/qb-aggregator/ipc.gob --udp 127.0.0.1:8034)
//
// --rcvbuf sets the UDP receive buffer (default 4 MiB, room for the bursts at the end of a pacing
// window); a small one fills while the listener is stopped. --number puts "#N" before each
// line's host, N counting the datagrams and stream messages from 1, so that the observations of
// one message can be told apart from those of the next.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "core/format/format.h"
#include "tools/aggr-listen/decode.h"
#include "tools/aggr-listen/listener.h"

namespace {

using qb::core::format::Sprintf;
using namespace qb::tools::aggr_listen;

std::atomic<bool> stopping{false};

void onSignal(int) { stopping = true; }

// "15:04:05.123456 +123.456ms": local time of day and the offset into the second.
std::string arrivalText(std::chrono::system_clock::time_point at) {
  auto since = at.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
  time_t t = secs.count();
  struct tm local {};
  localtime_r(&t, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  char text[64];
  std::snprintf(text, sizeof text, "%s.%06lld +%lld.%03lldms", clock,
                static_cast<long long>(micros), static_cast<long long>(micros / 1000),
                static_cast<long long>(micros % 1000));
  return text;
}

bool numbered = false;
uint64_t messages = 0;

void print(const Arrival& a) {
  std::string head = arrivalText(a.at) + " " + a.transport;
  if (numbered) {
    head += " #" + std::to_string(++messages);
  }
  if (!a.error.empty()) {
    std::printf("%s error: %s\n", head.c_str(), a.error.c_str());
    return;
  }
  if (a.bytes.empty()) {
    std::printf("%s empty datagram\n", head.c_str());
    return;
  }
  if (a.transport == "unix" || LooksBinary(a.bytes)) {
    auto obs = DecodeBinbuf(a.bytes);
    if (!obs) {
      std::printf("%s error: %s\n", head.c_str(), obs.error().message().c_str());
      return;
    }
    for (const auto& o : *obs) {
      std::printf("%s %s\n", head.c_str(), FormatObservation(o).c_str());
    }
    return;
  }
  auto lines =
      DecodeText(std::string_view(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()));
  if (!lines) {
    std::printf("%s error: %s\n", head.c_str(), lines.error().message().c_str());
    return;
  }
  for (const auto& l : *lines) {
    std::printf("%s %s\n", head.c_str(), FormatTextLine(l).c_str());
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: aggr-listen [--unix PATH] [--udp HOST:PORT] [--rcvbuf BYTES] [--number]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Listener::Options options;
  bool any = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--unix" || arg == "--udp") && i + 1 < argc) {
      (arg == "--unix" ? options.unix_path : options.udp_address) = argv[++i];
      any = true;
    } else if (arg == "--rcvbuf" && i + 1 < argc) {
      char* end = nullptr;
      long bytes = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || bytes <= 0 || bytes > (1L << 30)) {
        return usage();
      }
      options.udp_receive_buffer = static_cast<int>(bytes);
    } else if (arg == "--number") {
      numbered = true;
    } else {
      return usage();
    }
  }
  if (!any) {
    options.unix_path = "/var/run/quorbit/qb-aggregator/ipc.gob";
    options.udp_address = "127.0.0.1:8034";
  }
  auto listener = Listener::Open(options);
  if (!listener) {
    std::fprintf(stderr, "aggr-listen: %s\n", listener.error().message().c_str());
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  if (!options.unix_path.empty()) {
    std::printf("listening on unix %s\n", options.unix_path.c_str());
  }
  if (!options.udp_address.empty()) {
    std::printf("listening on udp %s\n", (*listener)->UdpAddress().c_str());
  }
  std::fflush(stdout);
  while (!stopping) {
    for (const Arrival& a : (*listener)->Poll(std::chrono::milliseconds(200))) {
      print(a);
    }
    std::fflush(stdout);
  }
  for (const Arrival& a : (*listener)->Drain()) {
    print(a);
  }
  std::fflush(stdout);
  return 0;
}
