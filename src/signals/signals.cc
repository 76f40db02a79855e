/*
 * Turns a termination signal into a bounded shutdown: the shutdown event and the clean-up hook run
 * as separate tasks while the handler waits for both against one timer, logs a closing line and
 * ends the process. MakeHandler builds one shared context, and each call of the handler passes it
 * to terminate, which reads the outcome of its two tasks from a Termination made for that call.
 * The hook records its progress in the context's step slot, which is read only if the clean-up
 * runs out of time.
 */
#include "signals/signals.h"

#include <csignal>
#include <exception>
#include <utility>

#include "checkin/checkin.h"
#include "common/catch_panic.h"
#include "core/format/format.h"
#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "core/runtime/wait.h"
#include "log/log.h"

namespace qb::signals {

using core::runtime::Event;
using core::runtime::Spawn;
using core::runtime::Task;
using core::runtime::Timer;

// Stored as a function returning the text, so both ways of recording share one reader; each new
// recording replaces the one before.
void Step::Record(std::string text) {
  text_form_ = [text = std::move(text)] { return text; };
}

void Step::RecordValue(std::function<std::string()> text_form) {
  text_form_ = std::move(text_form);
}

std::string Step::Text() const { return text_form_ ? text_form_() : std::string("<nil>"); }

std::string SignalDescription(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return core::format::Sprintf("signal %d", signal);
  }
}

namespace {

// Fixed when the handler is made; shared by the handler and the tasks it starts, which may
// outlive one call of it where a test stands in for the exit.
struct HandlerContext {
  ShutdownEventSender send_event;
  std::string name;
  std::string version;
  CleanupHook cleanup;
  HandlerOptions options;
  std::shared_ptr<Step> step = std::make_shared<Step>();
};

// One termination. The flags are written by the clean-up task before it sets its mark and read
// by the handler only after the mark is set.
struct Termination {
  Event event_done;
  Event cleanup_done;
  bool panicked = false;
  bool clean = false;
};

// The shared pointers are taken by value, so this task's frame keeps the context and the marks
// alive even if terminate finishes first.
Task<void> sendEvent(std::shared_ptr<HandlerContext> ctx, std::shared_ptr<Termination> run,
                     std::string message) {
  co_await ctx->send_event(std::move(message));
  run->event_done.Set();
}

Task<void> runCleanup(std::shared_ptr<HandlerContext> ctx, std::shared_ptr<Termination> run,
                      int signal) {
  try {
    bool clean = co_await ctx->cleanup(signal, ctx->step);
    run->clean = clean;
  } catch (...) {
    run->panicked = true;
    common::FailureText failure = common::DescribeFailure(std::current_exception());
    log::Printf("EXIT CLEANUP PANIC: %v\n%s", failure.value, failure.stack);
  }
  // Set outside the try block, so a hook that raised also ends the wait at once, instead of being
  // reported as a timeout when the limit passes.
  run->cleanup_done.Set();
}

// A recorded text form may raise; catching it here lets the closing line and the exit still
// happen, with "[extra:timeout:panic]" as the tag.
std::string stepText(const Step& step) {
  try {
    return step.Text();
  } catch (...) {
    return "panic";
  }
}

Task<void> terminate(std::shared_ptr<HandlerContext> ctx, int signal) {
  Timer timer;
  // Armed before either task starts, so one limit covers both: with the default 5500 ms, an event
  // that takes 2 s leaves the clean-up 3.5 s more.
  timer.ExpiresAfter(ctx->options.limit);
  std::string description = SignalDescription(signal);

  auto run = std::make_shared<Termination>();
  Spawn("shutdown event", sendEvent(ctx, run,
                                    core::format::Sprintf("%s %s stopped: signal received (%s)",
                                                          ctx->name, ctx->version, description)));
  bool await_cleanup = false;
  if (ctx->cleanup) {
    Spawn("exit cleanup", runCleanup(ctx, run, signal));
    await_cleanup = true;
  }

  std::string event_tag = "[event:timeout]";
  std::string extra_tag;
  bool await_event = true;
  // The targets are rebuilt on each pass from what is still awaited, since a mark already handled
  // would end every later wait immediately.
  while (await_event || await_cleanup) {
    core::runtime::WaitTargets targets(&timer);
    if (await_event) {
      targets.Add(&run->event_done);
    }
    if (await_cleanup) {
      targets.Add(&run->cleanup_done);
    }
    co_await core::runtime::WaitAny(targets);
    // A mark that is set counts even when the timer fired in the same turn.
    if (await_cleanup && run->cleanup_done.IsSet()) {
      await_cleanup = false;
      // The panic flag is tested first because clean also stays false when the hook raises, which
      // would otherwise read as dirty.
      extra_tag = run->panicked ? "[extra:panic]" : run->clean ? "[extra:clean]" : "[extra:dirty]";
    }
    if (await_event && run->event_done.IsSet()) {
      await_event = false;
      event_tag = "[event:sent]";
    }
    // Only unfinished work counts as timed out: an event sent after 1 s with the hook stuck in
    // step "flush" gives "[event:sent]" and "[extra:timeout:flush]".
    if ((await_event || await_cleanup) && timer.Ready()) {
      if (await_cleanup) {
        extra_tag = "[extra:timeout:" + stepText(*ctx->step) + "]";
      }
      break;
    }
  }

  log::Println(ctx->name, "version", ctx->version, "exiting on", description, event_tag, extra_tag);
  ctx->options.exit(0);
}

}  // namespace

core::signals::Handler MakeHandler(ShutdownEventSender send_event, std::string name,
                                   std::string version, CleanupHook cleanup,
                                   HandlerOptions options) {
  // Must be filled in before the options move into the context, as terminate calls exit without
  // checking it.
  if (!options.exit) {
    options.exit = [](int code) { log::LineWriter::exitProcess(code); };
  }
  auto ctx = std::make_shared<HandlerContext>();
  ctx->send_event = std::move(send_event);
  ctx->name = std::move(name);
  ctx->version = std::move(version);
  ctx->cleanup = std::move(cleanup);
  ctx->options = std::move(options);
  // Each call gets its own timer and Termination, but all calls share the context and its single
  // step slot.
  return [ctx](int signal) { return terminate(ctx, signal); };
}

Task<void> HandleStandardSignals(ShutdownEventSender send_event, std::string name,
                                 std::string version, CleanupHook cleanup) {
  return core::signals::HandleStandardSignals(
      MakeHandler(std::move(send_event), std::move(name), std::move(version), std::move(cleanup)));
}

Task<void> HandleStandardSignals(std::shared_ptr<api::Client> client, uint64_t host_id,
                                 std::string name, std::string version, CleanupHook cleanup) {
  return HandleStandardSignals(
      [client = std::move(client), host_id](std::string message) {
        return checkin::SendShutdownEvent(client, host_id, std::move(message));
      },
      std::move(name), std::move(version), std::move(cleanup));
}

}  // namespace qb::signals
