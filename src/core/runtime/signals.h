#pragma once

#include <initializer_list>
#include <memory>

#include "core/runtime/chan.h"

namespace qb::core::runtime {

// Receives the listed signals on the loop from the moment it is made. Deliveries go to a queue of
// one: a signal that arrives while one is still waiting to be taken is dropped, as the process
// needs to see only that termination was asked for. Loop thread only.
class SignalWaiter {
 public:
  SignalWaiter(std::initializer_list<int> signals);
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // The next signal received (its number).
  Task<int> Next();
  Chan<int>& Queue() { return queue_; }

  struct Impl;

 private:
  Chan<int> queue_{1};
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::core::runtime
