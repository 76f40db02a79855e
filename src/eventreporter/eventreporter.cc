/*
 * Runs one loop that waits for an event or a tick, checks the ticks first, then posts at most one
 * event per turn. Each post is awaited before the next wait, so events go out one at a time and a
 * closed tick queue is noticed only after the current post ends.
 */
#include "eventreporter/eventreporter.h"

#include <optional>
#include <utility>

#include "core/runtime/wait.h"
#include "log/log.h"

namespace qb::eventreporter {

using core::runtime::Task;

namespace {

Task<bool> sendEventToAPI(EventClient* client, api::Event event) {
  // The event is a by-value parameter held in the coroutine frame, so the pointer stays valid
  // across the await.
  api::CallResult result = co_await client->Create(&event);
  if (!result.ok()) {
    log::Warnln("error sending event to API:", *result.error);
    co_return false;
  }
  log::Printf("created event %s/%d (%s)", event.UUID, event.Start, event.Type);
  co_return true;
}

}  // namespace

Task<void> ReportEvents(EventClient* client, EventQueue* events, core::polytick::TickQueue* ticks) {
  bool events_open = true;
  for (;;) {
    if (events_open) {
      co_await core::runtime::WaitAny(&events->Readable(), &ticks->Readable());
    } else {
      co_await core::runtime::WaitReady(ticks->Readable());
    }
    // A tick asks for nothing; a closed tick queue ends the reporter, queued events or not.
    if (ticks->Readable().Ready() && !ticks->TryRecv()) {
      co_return;
    }
    if (events_open && events->Readable().Ready()) {
      if (std::optional<api::Event> event = events->TryRecv()) {
        co_await sendEventToAPI(client, std::move(*event));
      } else {
        // Stops waiting on the closed queue, so that it cannot keep waking the loop.
        events_open = false;
      }
    }
  }
}

}  // namespace qb::eventreporter
