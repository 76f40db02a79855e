/*
 * Parks a coroutine until one of several Waitables may be ready. ReadinessAwaiter links one node
 * per target into that target's waiter list, and all its nodes point to one shared WaitAnyState.
 * NotifyWaiters queues that state on the loop; when the task resumes, the nodes are unlinked and
 * WaitAny or WaitReady tests readiness again, because another task may have run first and changed
 * it.
 */
#include "core/runtime/wait.h"

#include <chrono>

#include "core/base/check.h"
#include "core/runtime/hooks.h"
#include "core/runtime/loop.h"

namespace qb::core::runtime {

Waitable::~Waitable() {
  // A waiter still linked here would be woken through a dangling pointer later.
  QB_CHECK(head_ == nullptr);
}

void Waitable::AddWaiter(WaitNode* node) {
  node->target = this;
  node->next = nullptr;
  node->prev = tail_;
  if (tail_ != nullptr) {
    tail_->next = node;
  } else {
    head_ = node;
  }
  tail_ = node;
  WaitersChanged();
}

void Waitable::RemoveWaiter(WaitNode* node) {
  // Removing a node that is not linked here does nothing; a second removal ends here too, since
  // the first one cleared target.
  if (node->target != this) {
    return;
  }
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    head_ = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    tail_ = node->prev;
  }
  node->prev = node->next = nullptr;
  node->target = nullptr;
  WaitersChanged();
}

void Waitable::NotifyWaiters() {
  for (WaitNode* n = head_; n != nullptr; n = n->next) {
    WaitAnyState* owner = n->owner;
    // A task selecting over three targets has three nodes but one owner, so the flag lets only the
    // first notification queue it; suspend clears the flag for the next wait.
    if (!owner->woken) {
      owner->woken = true;
      // Resumed on a later turn: the notifier may be in the middle of changing its own state.
      Loop::Default().QueueWake(owner);
    }
  }
}

void WaitTargets::Add(Waitable* target) {
  QB_CHECK(size_ < kMax);
  items_[size_++] = target;
}

// Matters when the frame is destroyed while still suspended; after a normal resume await_resume
// has already unlinked the nodes.
ReadinessAwaiter::~ReadinessAwaiter() {
  unregister();
  // Destroyed while woken but before its turn: the frame that the wake-up would resume is going.
  if (state_.wake_queued) {
    Loop::Default().CancelWake(&state_);
  }
}

bool ReadinessAwaiter::await_ready() const {
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (targets_[i]->Ready()) {
      return true;
    }
  }
  return false;
}

namespace {
int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void ReadinessAwaiter::suspend(std::coroutine_handle<> h) {
  // The clock is read only if a hook is set and some target counts as blocking; otherwise the
  // start stays 0 and await_resume reports nothing.
  if (CurrentBlockHook() != nullptr) {
    for (size_t i = 0; i < targets_.size(); ++i) {
      if (targets_[i]->CountsAsBlocking()) {
        wait_start_ns_ = steadyNowNs();
        break;
      }
    }
  }
  state_.handle = h;
  state_.woken = false;
  for (size_t i = 0; i < targets_.size(); ++i) {
    nodes_[i].owner = &state_;
    targets_[i]->AddWaiter(&nodes_[i]);
  }
}

void ReadinessAwaiter::await_resume() {
  unregister();
  if (wait_start_ns_ != 0) {
    if (BlockHook hook = CurrentBlockHook()) {
      hook(steadyNowNs() - wait_start_ns_, waiting_);
    }
    wait_start_ns_ = 0;
  }
}

void ReadinessAwaiter::unregister() {
  for (size_t i = 0; i < targets_.size(); ++i) {
    WaitNode& n = nodes_[i];
    if (n.target != nullptr) {
      n.target->RemoveWaiter(&n);
    }
  }
}

Task<size_t> WaitAny(WaitTargets targets) {
  for (;;) {
    // Scanning from index 0 means the lowest index wins when several targets are ready.
    for (size_t i = 0; i < targets.size(); ++i) {
      if (targets[i]->Ready()) {
        co_return i;
      }
    }
    co_await ReadinessAwaiter(targets);
  }
}

Task<void> WaitReady(Waitable& target) {
  WaitTargets targets(&target);
  while (!target.Ready()) {
    co_await ReadinessAwaiter(targets);
  }
}

}  // namespace qb::core::runtime
