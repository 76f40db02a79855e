#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "core/runtime/task.h"
#include "core/runtime/wait.h"

namespace qb::core::runtime {

// A bounded FIFO queue between tasks of the loop, with close-and-drain semantics:
// - Send waits while the queue is full and returns false once it is closed (a sender waiting on
//   a full queue is released by Close with false; its value is not queued).
// - Recv returns the queued values in order, also after Close, and std::nullopt once the queue
//   is closed and empty.
// - Capacity 0 is a rendezvous: a value is accepted only while a receiver is waiting for one.
// Readiness (Readable/Writable) can be waited on without taking anything, which is what select
// loops use. Loop thread only; other threads post onto the loop instead.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity), readable_(*this), writable_(*this) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Capacity() const { return capacity_; }
  size_t Size() const { return items_.size(); }
  bool Closed() const { return closed_; }

  // Queues value if there is room now; moves from value only on success.
  bool TrySend(T&& value) {
    if (!canSend()) {
      return false;
    }
    items_.push_back(std::move(value));
    readable_.Notify();
    return true;
  }
  bool TrySend(const T& value) {
    T copy = value;
    return TrySend(std::move(copy));
  }

  std::optional<T> TryRecv() {
    if (items_.empty()) {
      return std::nullopt;
    }
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    writable_.Notify();
    return value;
  }

  Task<bool> Send(T value) {
    for (;;) {
      if (closed_) {
        co_return false;
      }
      // TrySend moves from value only when it succeeds, and then the loop ends.
      if (TrySend(std::move(value))) {  // NOLINT(bugprone-use-after-move): moved only on success
        co_return true;
      }
      co_await WaitReady(writable_);
    }
  }

  Task<std::optional<T>> Recv() {
    for (;;) {
      if (std::optional<T> value = TryRecv()) {
        co_return value;
      }
      if (closed_) {
        co_return std::nullopt;
      }
      co_await WaitReady(readable_);
    }
  }

  // Idempotent. Values already queued stay receivable.
  void Close() {
    if (closed_) {
      return;
    }
    closed_ = true;
    readable_.Notify();
    writable_.Notify();
  }

  // Ready when a value can be taken or the queue is closed (Recv would not wait).
  Waitable& Readable() { return readable_; }
  // Ready when a value can be queued or the queue is closed (Send would not wait).
  Waitable& Writable() { return writable_; }

 private:
  bool canSend() const {
    if (closed_) {
      return false;
    }
    if (capacity_ == 0) {
      return items_.empty() && readable_.HasWaiters();
    }
    return items_.size() < capacity_;
  }

  class ReadableSide : public Waitable {
   public:
    explicit ReadableSide(Chan& c) : chan_(c) {}
    bool Ready() const override { return !chan_.items_.empty() || chan_.closed_; }
    void Notify() { NotifyWaiters(); }

   protected:
    // A receiver arriving at a rendezvous queue makes room for one waiting sender.
    void WaitersChanged() override {
      if (chan_.capacity_ == 0) {
        chan_.writable_.Notify();
      }
    }

   private:
    Chan& chan_;
  };

  class WritableSide : public Waitable {
   public:
    explicit WritableSide(Chan& c) : chan_(c) {}
    bool Ready() const override { return chan_.closed_ || chan_.canSend(); }
    void Notify() { NotifyWaiters(); }

   private:
    Chan& chan_;
  };

  size_t capacity_;
  bool closed_ = false;
  std::deque<T> items_;
  ReadableSide readable_;
  WritableSide writable_;
};

}  // namespace qb::core::runtime
