#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/runtime/timer.h"

namespace qb::xnet {

// A cancellation signal shared by whoever may give up on a piece of work (a caller's time limit,
// the transport's CancelRequest) and the code doing it (a dial, an HTTP exchange). Cancelling is
// synchronous: every registered watcher runs at once, in registration order, so the pending
// socket operation is cut before Cancel returns. Tasks can also wait for it (Done()). Once
// cancelled it stays cancelled. Loop thread only.
class CancelContext {
 public:
  CancelContext();
  ~CancelContext();
  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;

  // Idempotent.
  void Cancel();
  bool Cancelled() const { return done_.IsSet(); }
  core::runtime::Event& Done() { return done_; }

  // Cancels when d has passed, unless Disarm comes first. Setting it again re-arms.
  void CancelAfter(std::chrono::nanoseconds d);
  void Disarm();

  // Runs fn at cancel (at once when already cancelled) for as long as the returned registration
  // lives. fn must not destroy this context.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&& other) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();
    void Release();

   private:
    friend class CancelContext;
    Watch(CancelContext* ctx, uint64_t id) : ctx_(ctx), id_(id) {}
    CancelContext* ctx_ = nullptr;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Watch OnCancel(std::function<void()> fn);

 private:
  struct Alarm;
  core::runtime::Event done_;
  std::map<uint64_t, std::function<void()>> watchers_;
  uint64_t next_id_ = 1;
  std::shared_ptr<Alarm> alarm_;
};

}  // namespace qb::xnet
