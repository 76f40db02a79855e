#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/runtime/frame_pool.h"

namespace qb::core::runtime {

// Task<T> is the coroutine type of every agent task. It is lazy: nothing runs until it is awaited
// by another task or handed to Spawn/BlockOn. Completion resumes the awaiting task directly
// (symmetric transfer, so long await chains use no stack); an exception thrown inside the task
// is rethrown in the awaiter. A Task owns its frame and destroys it when it goes away.
//
// Coroutine parameters are copied into the frame, references are not: take them by value.
template <class T = void>
class Task;

namespace detail {

class PromiseBase;
template <class P>
void LinkAwait(PromiseBase& awaited, std::coroutine_handle<P> awaiting);

class PromiseBase {
 public:
  static void* operator new(std::size_t size) { return AllocateFrame(size); }
  static void operator delete(void* frame, std::size_t size) noexcept { FreeFrame(frame, size); }

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      PromiseBase& p = self.promise();
      if (p.awaiting_slot_ != nullptr && *p.awaiting_slot_ == &p) {
        *p.awaiting_slot_ = nullptr;
      }
      return p.continuation_;
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() { exception_ = std::current_exception(); }

  void SetContinuation(std::coroutine_handle<> c) { continuation_ = c; }

  // The await chain, kept so that the profiler can tell what a suspended task is waiting in: the
  // task that awaits this one (null at the chain's root) and the one this task awaits now (null
  // while it runs or waits on anything but a Task). A finishing task unlinks itself, so neither
  // pointer ever dangles. Loop thread only.
  PromiseBase* Parent() const { return parent_; }
  PromiseBase* Child() const { return child_; }
  // Where the awaiting side keeps its pointer to this task: the parent's child_, or the slot of
  // the spawned task that runs it.
  void LinkAwaiting(PromiseBase* parent, PromiseBase** awaiting_slot) {
    parent_ = parent;
    awaiting_slot_ = awaiting_slot;
    *awaiting_slot = this;
  }
  // The address at which this coroutine resumes: the entry of its compiled body, which names the
  // coroutine function. Both compilers put the resume function first in the frame.
  const void* ResumeAddress() const {
    const void* frame =
        std::coroutine_handle<PromiseBase>::from_promise(const_cast<PromiseBase&>(*this)).address();
    return *static_cast<const void* const*>(frame);
  }
  void RethrowIfFailed() const {
    if (exception_) {
      std::rethrow_exception(exception_);
    }
  }

 private:
  template <class P>
  friend void LinkAwait(PromiseBase& awaited, std::coroutine_handle<P> awaiting);

  std::coroutine_handle<> continuation_ = std::noop_coroutine();
  std::exception_ptr exception_;
  PromiseBase* parent_ = nullptr;
  PromiseBase* child_ = nullptr;
  PromiseBase** awaiting_slot_ = nullptr;
};

// Records in the awaiting coroutine which task it now awaits. A Task awaiting a Task links both
// ways; another coroutine type that keeps a `child_` slot (the spawned-task driver) is linked as
// a chain root.
template <class P>
void LinkAwait(PromiseBase& awaited, std::coroutine_handle<P> awaiting) {
  if constexpr (std::is_base_of_v<PromiseBase, P>) {
    PromiseBase& parent = awaiting.promise();
    awaited.LinkAwaiting(&parent, &parent.child_);
  } else if constexpr (requires { awaiting.promise().child_; }) {
    awaited.LinkAwaiting(nullptr, &awaiting.promise().child_);
  }
}

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::PromiseBase {
    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    template <class U>
    void return_value(U&& value) {
      value_.emplace(std::forward<U>(value));
    }
    std::optional<T> value_;
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiting) noexcept {
    handle_.promise().SetContinuation(awaiting);
    detail::LinkAwait(handle_.promise(), awaiting);
    return handle_;
  }
  T await_resume() {
    handle_.promise().RethrowIfFailed();
    return std::move(*handle_.promise().value_);
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  void reset() {
    if (handle_) {
      handle_.destroy();
      handle_ = {};
    }
  }
  std::coroutine_handle<promise_type> handle_;
};

template <>
class [[nodiscard]] Task<void> {
 public:
  struct promise_type : detail::PromiseBase {
    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    void return_void() {}
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiting) noexcept {
    handle_.promise().SetContinuation(awaiting);
    detail::LinkAwait(handle_.promise(), awaiting);
    return handle_;
  }
  void await_resume() { handle_.promise().RethrowIfFailed(); }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  void reset() {
    if (handle_) {
      handle_.destroy();
      handle_ = {};
    }
  }
  std::coroutine_handle<promise_type> handle_;
};

}  // namespace qb::core::runtime
