// Built beside the static agent, with its link options, and run by the test script: a static
// program must still catch exceptions and walk its stack when the start-up code's registration of
// its unwind tables is skipped, and neither may build the unwinder's own sorted index on the heap.

#include <malloc.h>
#include <unwind.h>

#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace {

int depth = 0;

__attribute__((noinline)) void thrower(int n) {
  if (n == 0) {
    throw std::runtime_error("deep");
  }
  thrower(n - 1);
  asm volatile("");  // keeps the recursion a real call chain
}

_Unwind_Reason_Code countFrame(_Unwind_Context* /*context*/, void* /*data*/) {
  ++depth;
  return _URC_NO_REASON;
}

__attribute__((noinline)) int walk(int n) {
  if (n > 0) {
    const int d = walk(n - 1);
    asm volatile("");
    return d;
  }
  _Unwind_Backtrace(countFrame, nullptr);
  return depth;
}

}  // namespace

int main() {
  const size_t mapped_before = mallinfo2().hblkhd;
  const size_t heap_before = mallinfo2().uordblks;
  bool caught = false;
  try {
    thrower(5);
  } catch (const std::runtime_error& e) {
    caught = std::string_view(e.what()) == "deep";
  }
  const int frames = walk(5);
  const size_t grown = (mallinfo2().hblkhd - mapped_before) + (mallinfo2().uordblks - heap_before);
  std::printf("exception caught: %s; frames walked: %d; heap grown by the unwinder: %zu bytes\n",
              caught ? "yes" : "no", frames, grown);
  // The exception object itself is the only allocation a throw needs.
  return caught && frames >= 7 && grown < 4096 ? 0 : 1;
}
