#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/task.h"
#include "core/telemetry/telemetry.h"
#include "tools/aggr-listen/listener.h"

namespace qb::core::aggregator::testing {

using tools::aggr_listen::Arrival;
using tools::aggr_listen::Listener;

// The listener tool's Listener on a thread of its own, so that the loop thread can run the
// forwarder under test while everything that arrives is kept with its arrival time.
class Capture {
 public:
  static std::unique_ptr<Capture> Open(const Listener::Options& options);
  ~Capture();

  std::string UdpAddress() const { return udp_address_; }
  std::vector<Arrival> Arrivals() const;
  size_t Count() const;
  int Accepted();
  // The aggregator goes away (socket closed, file removed) and comes back.
  void CloseUnix();
  Status ReopenUnix();

 private:
  explicit Capture(std::unique_ptr<Listener> listener);
  void run();

  std::string udp_address_;
  std::mutex listener_mu_;  // held by the thread while it polls, briefly
  std::unique_ptr<Listener> listener_;
  mutable std::mutex arrivals_mu_;
  std::vector<Arrival> arrivals_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline Listener::Options UdpAt(std::string address) {
  Listener::Options o;
  o.udp_address = std::move(address);
  return o;
}
inline Listener::Options UnixAt(std::string path) {
  Listener::Options o;
  o.unix_path = std::move(path);
  return o;
}

// Runs the loop until cond holds or limit has passed; the last value of cond. For use inside a
// task on the loop (the forwarder under test needs the loop to make progress).
runtime::Task<bool> Eventually(std::function<bool()> cond,
                               std::chrono::nanoseconds limit = std::chrono::seconds(10));

// The observations of every binary message that arrived; an arrival that does not decode is a
// test failure.
std::vector<telemetry::Observation> DecodeAll(const std::vector<Arrival>& arrivals);

// "agents.test.<prefix><i, three digits>".
std::string PointName(const std::string& prefix, int i);
// A sample of points PointName(prefix, i) valued i, type "c", for i from 0.
telemetry::Sample MakeSample(uint64_t host, ts::Ts second, int points, std::string prefix = "m");

}  // namespace qb::core::aggregator::testing
