#include "prof/prof.h"

#include <chrono>
#include <coroutine>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/format/format.h"
#include "core/runtime/resident.h"
#include "core/runtime/timer.h"
#include "log/log.h"
#include "prof/cpu.h"
#include "prof/duration.h"
#include "prof/heap.h"
#include "prof/profiles.h"

namespace qb::prof {

namespace {

using core::format::Sprintf;
using core::runtime::Task;
namespace runtime = core::runtime;

constexpr int64_t kHeapRate = 4096;
constexpr int64_t kBlockRate = 10;
constexpr int kMutexFraction = 10;
constexpr std::chrono::seconds kShortestInterval{1};

std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) {
      return out;
    }
    s.remove_prefix(at + 1);
  }
}

// Gives the awaiting coroutine's own promise without suspending it: the goroutine profile marks
// the profiling task by it.
struct OwnPromise {
  const runtime::detail::PromiseBase* promise = nullptr;
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    promise = &h.promise();
    return false;
  }
  const runtime::detail::PromiseBase* await_resume() const noexcept { return promise; }
};

// Undoes a type's sampling setting when Profile returns.
class Undo {
 public:
  Undo() = default;
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (fn_) {
      fn_();
    }
  }
  void Set(std::function<void()> fn) { fn_ = std::move(fn); }

 private:
  std::function<void()> fn_;
};

// The pass's profile, gzipped, appended to out. Nothing it allocates is the program's, so none of
// it is sampled; it never awaits, so no other task's allocations are left out with it.
// Never inlined: the goroutine profile ends the writing task's thread stack at this function's
// caller, the task's own frame.
__attribute__((noinline)) Status writeProfile(const std::string& type,
                                              const runtime::detail::PromiseBase* self,
                                              std::string* out) {
  const HeapSamplingPause not_the_programs;
  if (type == "cpu") {
    return StopCPUProfile().WriteGzip(out);
  }
  if (type == "heap") {
    return WriteHeapProfile().WriteGzip(out);
  }
  if (type == "block") {
    return WriteBlockProfile().WriteGzip(out);
  }
  if (type == "mutex") {
    return WriteMutexProfile().WriteGzip(out);
  }
  if (type == "goroutine") {
    return WriteGoroutineProfile(self, __builtin_return_address(0)).WriteGzip(out);
  }
  return WriteThreadCreateProfile().WriteGzip(out);
}

}  // namespace

Task<Status> Profile(std::shared_ptr<api::Client> client, uint64_t host_id, std::string agent_name,
                     std::string option) {
  std::vector<std::string_view> pieces = splitAll(option, '/');
  if (pieces.size() != 2) {
    co_return Fail(Sprintf("prof: option '%s' isn't type/duration", option));
  }
  Result<std::chrono::nanoseconds> interval = ParseDuration(pieces[1]);
  if (interval && interval->count() <= 0) {
    // A pause of nothing would upload profiles back to back and hammer the API.
    interval = Fail(
        Sprintf("duration %q is not positive: profiles would be sent back to back", pieces[1]));
  } else if (interval && *interval < kShortestInterval) {
    // So would a pause of microseconds: hundreds of uploads a second.
    interval = Fail(
        Sprintf("duration %q is shorter than 1s: profiles would be sent back to back", pieces[1]));
  }
  if (!interval) {
    co_return Fail(
        interval.error().Prefixed(Sprintf("prof: bad duration in option '%s': ", option)));
  }
  const std::string type(pieces[0]);
  Undo undo;
  if (type == "cpu") {
    undo.Set([] { (void)StopCPUProfile(); });
  } else if (type == "heap") {
    const int64_t previous = SetHeapSampleRate(kHeapRate);
    undo.Set([previous] { SetHeapSampleRate(previous); });
  } else if (type == "block") {
    SetBlockProfileRate(kBlockRate);
    undo.Set([] { SetBlockProfileRate(0); });
  } else if (type == "mutex") {
    SetMutexProfileFraction(kMutexFraction);
    undo.Set([] { SetMutexProfileFraction(0); });
  } else if (type != "goroutine" && type != "threadcreate") {
    co_return Fail(Sprintf("prof: bad profile type in option '%s'", option));
  }

  log::Printf("will send %s profile every %v", type, *interval);
  const runtime::detail::PromiseBase* self = co_await OwnPromise{};
  std::string buffer;
  for (;;) {
    if (type == "cpu") {
      if (Status started = StartCPUProfile(); !started) {
        co_return Fail(started.error().Prefixed("prof: error starting CPU profile: "));
      }
    }
    co_await runtime::SleepFor(*interval);
    // The profile is whole in memory before anything is sent: a pass cut short by the process's
    // end uploads nothing.
    const Status written = writeProfile(type, self, &buffer);
    if (!written) {
      log::Warnln("error writing", type, "profile:", written.error());
    } else {
      api::CallResult sent = co_await client->Agents.SendProfile(host_id, agent_name, type, buffer);
      if (!sent.ok()) {
        log::Warnln("error sending", type, "profile:", *sent.error);
      } else {
        log::Println("sent", type, "profile");
      }
    }
    // Released, not just emptied: a pass's profile is tens of kilobytes that would otherwise stay
    // resident for the whole pause.
    std::string().swap(buffer);
    // What writing the profile took (names, the encoder's tables) was freed, and the walker and
    // the writer touched code the steady state never runs: give those pages back rather than
    // keep them resident until the next pass.
    (void)runtime::ReleaseIdleMemory();
  }
}

}  // namespace qb::prof
