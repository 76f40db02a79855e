/*
 * Runs a Listener on a background thread and keeps what it receives, so that a test can block or
 * drive its loop while messages come in. The thread moves polled arrivals into a list that the
 * accessors copy or count. One mutex guards the listener and another the list, and no code here
 * holds both at once. Below that are helpers that wait on the loop, decode arrivals and build
 * samples.
 */
#include "core/aggregator/capture.h"

#include <gtest/gtest.h>

#include "core/runtime/timer.h"

namespace qb::core::aggregator::testing {

std::unique_ptr<Capture> Capture::Open(const Listener::Options& options) {
  auto listener = Listener::Open(options);
  if (!listener) {
    ADD_FAILURE() << "listener: " << listener.error().message();
    return nullptr;
  }
  return std::unique_ptr<Capture>(new Capture(std::move(*listener)));
}

Capture::Capture(std::unique_ptr<Listener> listener)
    : udp_address_(listener->UdpAddress()), listener_(std::move(listener)) {
  // Started in the body, once every member exists, because run() uses both mutexes and stop_ at
  // once.
  thread_ = std::thread([this] { run(); });
}

Capture::~Capture() {
  stop_ = true;
  // Joins before the members go, since the thread still uses the listener until its current poll
  // returns.
  thread_.join();
}

void Capture::run() {
  while (!stop_) {
    std::vector<Arrival> got;
    {
      std::lock_guard<std::mutex> lock(listener_mu_);
      got = listener_->Poll(std::chrono::milliseconds(5));
    }
    if (!got.empty()) {
      std::lock_guard<std::mutex> lock(arrivals_mu_);
      for (Arrival& a : got) {
        arrivals_.push_back(std::move(a));
      }
    }
  }
}

std::vector<Arrival> Capture::Arrivals() const {
  std::lock_guard<std::mutex> lock(arrivals_mu_);
  return arrivals_;
}

size_t Capture::Count() const {
  std::lock_guard<std::mutex> lock(arrivals_mu_);
  return arrivals_.size();
}

int Capture::Accepted() {
  std::lock_guard<std::mutex> lock(listener_mu_);
  return listener_->Accepted();
}

void Capture::CloseUnix() {
  std::lock_guard<std::mutex> lock(listener_mu_);
  listener_->CloseUnix();
}

Status Capture::ReopenUnix() {
  std::lock_guard<std::mutex> lock(listener_mu_);
  return listener_->ReopenUnix();
}

runtime::Task<bool> Eventually(std::function<bool()> cond, std::chrono::nanoseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) {
      co_return false;
    }
    // Sleeping hands the loop back to the other tasks, without which cond might not come true.
    co_await runtime::SleepFor(std::chrono::milliseconds(2));
  }
  co_return true;
}

std::vector<telemetry::Observation> DecodeAll(const std::vector<Arrival>& arrivals) {
  std::vector<telemetry::Observation> out;
  for (const Arrival& a : arrivals) {
    EXPECT_EQ(a.error, "");
    auto obs = tools::aggr_listen::DecodeBinbuf(a.bytes);
    EXPECT_TRUE(obs.has_value()) << (obs ? "" : obs.error().message());
    if (obs) {
      out.insert(out.end(), obs->begin(), obs->end());
    }
  }
  return out;
}

std::string PointName(const std::string& prefix, int i) {
  std::string digits = std::to_string(i);
  // Pads 7 to 007 and leaves 1000 as it is; without the size test the unsigned 3 - 4 would wrap.
  return "agents.test." + prefix + std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') +
         digits;
}

telemetry::Sample MakeSample(uint64_t host, ts::Ts second, int points, std::string prefix) {
  telemetry::Sample s = telemetry::NewSample(host, second);
  for (int i = 0; i < points; ++i) {
    s.Add(PointName(prefix, i), i, telemetry::kTypeCount);
  }
  return s;
}

}  // namespace qb::core::aggregator::testing
