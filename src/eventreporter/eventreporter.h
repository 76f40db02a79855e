#pragma once

#include "api-client/client.h"
#include "api-client/payloads.h"
#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/task.h"

namespace qb::eventreporter {

// Events waiting to be posted. Whoever is given the queue may put events on it; a producer
// facing a full queue waits until the reporter has taken one.
using EventQueue = core::runtime::Chan<api::Event>;

// The one call the reporter makes of the API.
class EventClient {
 public:
  virtual ~EventClient() = default;
  // Posts the event (which must stay valid until the call completes).
  virtual core::runtime::Task<api::CallResult> Create(api::Event* event) = 0;
};

// The API client's events resource as an EventClient; the resource must outlive it.
class ApiEvents final : public EventClient {
 public:
  explicit ApiEvents(api::EventsService* events) : events_(events) {}
  core::runtime::Task<api::CallResult> Create(api::Event* event) override {
    return events_->Create(event);
  }

 private:
  api::EventsService* events_;
};

// Posts each event taken from the queue once, logging how it went; one that fails is dropped.
// A closed event queue leaves it waiting on the ticks alone; it returns when the tick queue is
// closed, leaving any events still queued. Loop thread; all three must outlive it.
core::runtime::Task<void> ReportEvents(EventClient* client, EventQueue* events,
                                       core::polytick::TickQueue* ticks);

}  // namespace qb::eventreporter
