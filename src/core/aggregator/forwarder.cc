#include "core/aggregator/forwarder.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/aggregator/client.h"
#include "core/aggregator/encoding.h"
#include "core/aggregator/outgoing.h"
#include "core/aggregator/pacer.h"
#include "core/base/panic.h"
#include "core/format/format.h"
#include "core/runtime/timer.h"
#include "core/runtime/wait.h"

namespace qb::core::aggregator {

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

enum class Mode { kText, kStream, kPacket };

constexpr size_t kTextBufferCapacity = 1016;
constexpr size_t kTextDatagramSize = 508;
constexpr size_t kStreamMessageSize = 7735;
constexpr size_t kPacketMessageSize = 508;

// Since the start or the last summary; the names are those of the summary lines.
struct Counters {
  int64_t cntMetrics = 0;
  int64_t cntBytes = 0;
  int64_t cntWrites = 0;
  int64_t cntWriteErrors = 0;
  std::optional<Error> lastErr;
};

std::string_view summaryName(Mode mode) {
  switch (mode) {
    case Mode::kText:
      return "SendToAggregator";
    case Mode::kStream:
      return "sendGobsToAggregatorStream";
    case Mode::kPacket:
      return "sendGobsToAggregatorPacket";
  }
  return "";
}

enum class Summary { kPeriodic, kFinal };

void logSummary(log::LineWriter* logger, Mode mode, const Client& client, const Counters& c,
                Summary kind) {
  if (logger == nullptr) {
    return;
  }
  logger->Printf(
      "%s(%s)%s: cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last error: %v)",
      summaryName(mode), client.Addr(), kind == Summary::kFinal ? " (exiting)" : "", c.cntMetrics,
      c.cntBytes, c.cntWrites, c.cntWriteErrors,
      c.lastErr ? c.lastErr->message() : std::string("<nil>"));
}

// Cuts taken samples into the datagrams or stream messages of one forwarder, in one buffer
// that every message reuses; counts the observations encoded and records encoding refusals.
class Framer {
 public:
  struct Message {
    std::span<const uint8_t> bytes;
    size_t observations = 0;
  };

  Framer(Mode mode, std::string self_metric_name)
      : mode_(mode),
        self_metric_name_(std::move(self_metric_name)),
        binary_(mode == Mode::kStream ? kStreamMessageSize : kPacketMessageSize) {
    if (mode_ == Mode::kText) {
      text_.reserve(kTextBufferCapacity);
    }
  }

  void Start(const TakenSample& s, Counters& c) {
    const size_t max_name = mode_ == Mode::kText ? std::string::npos : kMaxBinNameSize;
    ObservationArena::Flat flat = arena_.Flatten(s, self_metric_name_, max_name);
    obs_ = flat.obs;
    if (flat.dropped > 0) {
      c.lastErr = Error(format::Sprintf(
          "dropped %d observation(s) named longer than the %d bytes a binary record holds: %s...",
          flat.dropped, kMaxBinNameSize, flat.first_dropped.substr(0, 64)));
    }
  }

  // The next message of the sample, or nothing when it is all sent (or the rest was refused).
  std::optional<Message> Next(Counters& c) {
    if (obs_.empty()) {
      return std::nullopt;
    }
    if (mode_ == Mode::kText) {
      return nextText(c);
    }
    BinbufResult r = encodeObservationsBinbuf(obs_, binary_);
    if (r.n == 0) {
      c.lastErr = Error("encodeObservationsBinbuf returned 0");
      obs_ = {};
      return std::nullopt;
    }
    c.cntMetrics += static_cast<int64_t>(r.n);
    obs_ = obs_.subspan(r.n);
    return Message{std::span<const uint8_t>(binary_.data(), r.size), r.n};
  }

 private:
  // Whole lines, separated by newlines; a datagram ends at the line that takes it to 508 bytes
  // or more (without a newline), or with the sample (with one).
  Message nextText(Counters& c) {
    text_.clear();
    size_t lines = 0;
    while (!obs_.empty()) {
      encodeObservation(obs_.front(), text_);
      obs_ = obs_.subspan(1);
      ++lines;
      ++c.cntMetrics;
      if (text_.size() >= kTextDatagramSize) {
        break;
      }
      text_ += '\n';
    }
    return Message{
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text_.data()), text_.size()),
        lines};
  }

  Mode mode_;
  std::string self_metric_name_;
  ObservationArena arena_;
  std::span<const telemetry::Observation> obs_;
  std::vector<uint8_t> binary_;
  std::string text_;
};

// What one write did to the counters. True when the client must be reset: a binary forwarder
// starts a stream afresh after any failure, so that the next message begins on a boundary.
bool account(Counters& c, Mode mode, const Result<size_t>& written, const Framer::Message& m) {
  if (!written) {
    ++c.cntWriteErrors;
    c.lastErr = written.error();
    return mode != Mode::kText;
  }
  if (*written != m.bytes.size()) {
    ++c.cntWriteErrors;
    if (mode == Mode::kText) {
      c.lastErr =
          Error(format::Sprintf("error sending packet (%d bytes) to aggregator: sent %d bytes",
                                m.bytes.size(), *written));
      return false;
    }
    c.lastErr =
        Error(format::Sprintf("error sending gob (%d obs %d bytes) to aggregator: sent %d bytes",
                              m.observations, m.bytes.size(), *written));
    return true;
  }
  return false;
}

steady_clock::time_point nextOnGrid(steady_clock::time_point origin, nanoseconds period,
                                    steady_clock::time_point now) {
  return origin + ((now - origin) / period + 1) * period;
}

// The forwarder's loop; the modes differ only in framing and in the pacing of datagrams.
// Longer than our usual limit on purpose: its steps (take, frame, pace, write, count, summarise)
// share the loop's counters, pacer and buffers, and read best in order in one place.
Task<void> forward(Mode mode, SampleQueue* samples, Client* client, std::string agent_name,
                   std::shared_ptr<log::LineWriter> logger, ForwarderOptions options) {
  const std::string self_metric_name = SelfMetricName(agent_name);
  Framer framer(mode, self_metric_name);
  Counters counters;
  std::vector<TakenSample> outbox;
  outbox.reserve(16);

  Pacer pacer;
  runtime::Timer pacing;
  steady_clock::time_point grid_origin;
  if (mode == Mode::kPacket) {
    // A random phase per process, so that agents started together do not tick together.
    std::mt19937_64 rng(static_cast<uint64_t>(system_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int64_t> phase(0, Pacer::kTick.count() - 1);
    co_await runtime::SleepFor(nanoseconds(phase(rng)));
    grid_origin = steady_clock::now();
  }

  const steady_clock::time_point summary_origin = steady_clock::now();
  runtime::Timer summary;
  summary.ExpiresAfter(options.summary_period);

  for (;;) {
    // Readiness only, and may wake spuriously: everything is checked again below.
    co_await runtime::ReadinessAwaiter(
        runtime::WaitTargets(&samples->Readable(), &summary, &pacing));
    if (summary.Ready()) {
      logSummary(logger.get(), mode, *client, counters, Summary::kPeriodic);
      counters = Counters();
      auto now = steady_clock::now();
      summary.ExpiresAfter(nextOnGrid(summary_origin, options.summary_period, now) - now);
    }
    if (pacing.Ready()) {
      pacing.Cancel();
      pacer.OnTick(WallTime::From(system_clock::now()), outbox);
    }
    // One sample per turn, as a plain receive would: the queue's bound keeps holding the
    // collectors back while this forwarder is behind.
    std::optional<telemetry::Sample> got = samples->TryRecv();
    const bool closed = !got && samples->Closed();
    if (got && !(mode == Mode::kText && got->Points.empty())) {
      TakenSample taken = Take(std::move(*got), self_metric_name);
      if (mode == Mode::kPacket) {
        pacer.OnSample(std::move(taken), WallTime::From(system_clock::now()), outbox);
      } else {
        outbox.push_back(std::move(taken));
      }
    }
    if (closed) {
      pacer.Drain(outbox);
    }

    for (const TakenSample& taken : outbox) {
      framer.Start(taken, counters);
      while (std::optional<Framer::Message> m = framer.Next(counters)) {
        ++counters.cntWrites;
        counters.cntBytes += static_cast<int64_t>(m->bytes.size());
        Result<size_t> written = co_await client->Write(m->bytes);
        if (account(counters, mode, written, *m)) {
          co_await client->Reset();
        }
      }
    }
    outbox.clear();

    if (closed) {
      break;
    }
    // The pacing timer keeps its grid but sleeps while nothing is pending: a tick that finds
    // nothing to send changes nothing (see Pacer), so skipping it moves no release.
    // Nor does a tick at the start of a second, before the window opens, so the timer sleeps
    // through those too: one wake-up fewer every second.
    if (pacer.HasPending() && !pacing.Armed()) {
      auto now = steady_clock::now();
      const auto wall_now = system_clock::now();
      steady_clock::time_point at = nextOnGrid(grid_origin, Pacer::kTick, now);
      while (WallTime::From(wall_now + (at - now)).into <= Pacer::kWindowStart) {
        at += Pacer::kTick;
      }
      pacing.ExpiresAfter(at - now);
    }
  }
  logSummary(logger.get(), mode, *client, counters, Summary::kFinal);
}

Task<void> sendGobsToAggregatorStream(SampleQueue* samples, std::shared_ptr<log::LineWriter> logger,
                                      Client* client, std::string agent_name,
                                      ForwarderOptions options) {
  return forward(Mode::kStream, samples, client, std::move(agent_name), std::move(logger), options);
}

Task<void> sendGobsToAggregatorPacket(SampleQueue* samples, std::shared_ptr<log::LineWriter> logger,
                                      Client* client, std::string agent_name,
                                      ForwarderOptions options) {
  return forward(Mode::kPacket, samples, client, std::move(agent_name), std::move(logger), options);
}

enum class Protocol { kText, kBinary };

// Creates the client, runs the loop for its kind, and keeps the promises of every way out:
// the client closed, then the exit token sent.
Task<void> runForwarder(Protocol protocol, SampleQueue* samples, ExitSignal* exited,
                        std::string address, std::string agent_name,
                        std::shared_ptr<log::LineWriter> logger, ForwarderOptions options) {
  std::exception_ptr failure;
  std::unique_ptr<Client> client;
  try {
    Result<std::unique_ptr<Client>> made = co_await NewClient("auto", address);
    if (!made) {
      if (logger) {
        logger->Fatalf("%s",
                       format::Sprintln("unable to create client for", address, ":", made.error()));
      }
      throw Panic("unable to create client");
    }
    client = std::move(*made);
    if (protocol == Protocol::kText) {
      if (!client->IsPacketOriented()) {
        // A configuration error the operator must fix, not a fault of ours: a FATAL line and
        // exit 1, rather than an abort with a core dump.
        log::Fatalf("plain over unix socket not yet supported");
      }
      co_await forward(Mode::kText, samples, client.get(), std::move(agent_name), logger, options);
    } else if (client->IsPacketOriented()) {
      co_await sendGobsToAggregatorPacket(samples, logger, client.get(), std::move(agent_name),
                                          options);
    } else {
      co_await sendGobsToAggregatorStream(samples, logger, client.get(), std::move(agent_name),
                                          options);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Awaiting is not allowed inside a handler, hence the stored failure.
  if (client) {
    (void)co_await client->Close();
  }
  if (exited != nullptr) {
    (void)co_await exited->Send(1);
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace

Task<void> SendToAggregator(SampleQueue* samples, ExitSignal* exited, std::string address,
                            std::string agent_name, std::shared_ptr<log::LineWriter> logger,
                            ForwarderOptions options) {
  return runForwarder(Protocol::kText, samples, exited, std::move(address), std::move(agent_name),
                      std::move(logger), options);
}

Task<void> SendGobsToAggregator(SampleQueue* samples, ExitSignal* exited, std::string address,
                                std::string agent_name, std::shared_ptr<log::LineWriter> logger,
                                ForwarderOptions options) {
  return runForwarder(Protocol::kBinary, samples, exited, std::move(address), std::move(agent_name),
                      std::move(logger), options);
}

}  // namespace qb::core::aggregator
