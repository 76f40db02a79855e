/*
 * Keeps the process-wide hook pointers that setters replace and call sites read, and flattens a
 * chain of awaiting tasks into resume addresses by following parent links.
 */
#include "core/runtime/hooks.h"

#include <chrono>

#include "core/runtime/loop.h"

namespace qb::core::runtime {

namespace {

// The block hook is read on the loop thread only; the other two from any thread.
BlockHook block_hook = nullptr;
// Relaxed order publishes the pointer alone: data the setter wrote beforehand is not guaranteed
// visible to a thread that sees the new hook.
std::atomic<ContentionHook> contention_hook{nullptr};
std::atomic<ThreadCreateHook> thread_create_hook{nullptr};

}  // namespace

void SetBlockHook(BlockHook hook) { block_hook = hook; }
BlockHook CurrentBlockHook() { return block_hook; }

void SetContentionHook(ContentionHook hook) {
  contention_hook.store(hook, std::memory_order_relaxed);
}

ContentionHook CurrentContentionHook() { return contention_hook.load(std::memory_order_relaxed); }

void SetThreadCreateHook(ThreadCreateHook hook) {
  thread_create_hook.store(hook, std::memory_order_relaxed);
}

void NoteThreadCreate() {
  // One load serves both test and call, so a concurrent reset to null cannot slip between them.
  if (ThreadCreateHook hook = thread_create_hook.load(std::memory_order_relaxed)) {
    hook();
  }
}

size_t AwaitChain(const detail::PromiseBase* innermost, const void** out, size_t max) {
  size_t n = 0;
  // With five tasks and max 3, the outer two are dropped and 3 is returned; a null innermost gives
  // 0.
  for (const detail::PromiseBase* p = innermost; p != nullptr && n < max; p = p->Parent()) {
    out[n++] = p->ResumeAddress();
  }
  return n;
}

}  // namespace qb::core::runtime
