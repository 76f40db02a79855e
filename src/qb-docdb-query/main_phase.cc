#include "qb-docdb-query/main_phase.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/client.h"
#include "checkin/checkin.h"
#include "common/aggregator/aggregator.h"
#include "core/format/format.h"
#include "core/polytick/polytick.h"
#include "core/runtime/loop.h"
#include "core/runtime/resident.h"
#include "core/runtime/timer.h"
#include "core/runtime/wait.h"
#include "eventreporter/eventreporter.h"
#include "log/log.h"
#include "notify/notify.h"
#include "notify/status_line.h"
#include "prof/prof.h"
#include "qb-docdb-query/config_init.h"
#include "signals/signals.h"
#include "sys/api_traffic.h"
#include "sys/missed_multiticks.h"
#include "taskstate/task_state.h"

namespace qb::agent {

namespace {

using core::polytick::Ticker;
using core::runtime::Spawn;
using core::runtime::Task;
using SampleQueue = common::aggregator::SampleQueue;
using ExitSignal = common::aggregator::ExitSignal;

// From readiness to the release of start-up's memory: past the first whole-second telemetry
// send, so the code of the steady state is back in use when the rest is let go.
constexpr std::chrono::seconds kSettleTime{2};

// Everything the tasks share lives as long as the process: made once, never torn down.
struct Shared {
  SampleQueue samples{400};              // two producers; a full queue makes them wait
  eventreporter::EventQueue events{40};  // nothing in the agent puts events here
  ExitSignal send_to_aggr_exited{1};     // the forwarder's gate token
  std::shared_ptr<Ticker> ticker;
  notify::Notifier notifier;                 // disabled unless a service manager started the agent
  std::optional<notify::StatusLine> status;  // only when notifying
  bool ready = false;                        // READY=1 sent: status changes go out on their own
};

// A lost message costs the manager's view of the agent, not the agent's work: say so once and
// carry on.
void notifyManager(const Shared& shared, std::string_view message) {
  static bool warned = false;
  if (Status sent = shared.notifier.Send(message); !sent && !warned) {
    warned = true;
    log::Warnf("can't notify the service manager: %s", sent.error().message());
  }
}

// The health line goes out after each check-in and when the forwarder has chosen its address,
// and only when its text changed: about one datagram a minute while check-ins succeed, none
// while the same failure repeats. Before readiness it rides on the READY=1 message.
void statusChanged(Shared* shared) {
  if (!shared->status || !shared->ready || shared->ticker->Stopped()) {
    return;
  }
  if (std::optional<std::string> text = shared->status->Changed()) {
    notifyManager(*shared, "STATUS=" + *text);
  }
}

// Feeds the manager's watchdog from the one-second ticker, so a wedged loop starves it and the
// manager restarts the agent. Ends with the ticker.
Task<void> watchdog(Shared* shared, int64_t every) {
  std::shared_ptr<core::polytick::Subscriber> sub = shared->ticker->Subscribe("Watchdog");
  sub->SetPeriod(every, every - 1);  // the first one on the next tick
  core::polytick::TickQueue& ticks = sub->C();
  while (true) {
    std::optional<core::polytick::TickTime> tick = co_await ticks.Recv();
    if (!tick || shared->ticker->Stopped()) {
      break;
    }
    notifyManager(*shared, "WATCHDOG=1");
  }
  sub->Unsubscribe();
}

Task<void> checkinLoop(Shared* shared, std::string api_token, uint64_t host_id) {
  std::shared_ptr<core::polytick::Subscriber> sub = shared->ticker->Subscribe("SendLoop");
  co_await checkin::SendLoop(std::move(api_token), host_id, &sub->C());
  sub->Unsubscribe();
}

Task<void> missedTicks(Shared* shared, uint64_t host_id, std::string name) {
  std::shared_ptr<taskstate::State> state =
      taskstate::StartWithTimeout("sys.GetMissedMultiticks", std::chrono::nanoseconds::zero());
  taskstate::ExitGuard exit(state);
  std::shared_ptr<core::polytick::Subscriber> dry =
      shared->ticker->DrySubscribe("sys.GetMissedMultiticks");
  std::vector<std::shared_ptr<Ticker>> tickers{shared->ticker};
  co_await sys::GetMissedMultiticks(&shared->samples, host_id, std::move(name), std::move(tickers));
  dry->Unsubscribe();
}

Task<void> apiTraffic(Shared* shared, uint64_t host_id, std::string name) {
  std::shared_ptr<taskstate::State> state =
      taskstate::StartWithTimeout("GetApiTraffic", std::chrono::nanoseconds::zero());
  taskstate::ExitGuard exit(state);
  std::shared_ptr<core::polytick::Subscriber> sub = shared->ticker->Subscribe("GetApiTraffic");
  co_await sys::GetApiTraffic(&shared->samples, host_id, std::move(name), &sub->C(), state);
  sub->Unsubscribe();
}

// The event reporter keeps its state by hand: "Started", and "Exited" on every way out.
struct ExitedOnReturn {
  ~ExitedOnReturn() { taskstate::Update("SendEvents", "Exited", ""); }
};

Task<void> eventReporter(Shared* shared, std::shared_ptr<api::Client> client) {
  taskstate::Update("SendEvents", "Started", "");
  ExitedOnReturn exited;
  std::shared_ptr<core::polytick::Subscriber> sub = shared->ticker->Subscribe("SendEvents");
  eventreporter::ApiEvents events_client(&client->Events);
  co_await eventreporter::ReportEvents(&events_client, &shared->events, &sub->C());
  sub->Unsubscribe();
}

// Stops the ticker and waits until every subscription is gone, so no collector puts samples any
// more; then closes the sample queue and waits for the forwarder to hand the token back.
Task<bool> cleanUp(Shared* shared, std::shared_ptr<signals::Step> step) {
  notifyManager(*shared, "STOPPING=1");
  step->RecordValue([] { return std::string("polytick.Ticker"); });
  shared->ticker->Stop();
  co_await core::runtime::WaitReady(shared->ticker->FinishCh());
  shared->samples.Close();
  step->Record("sendToAggrExited");
  std::optional<int> token = co_await shared->send_to_aggr_exited.Recv();
  (void)token;
  co_return true;
}

// Profiles until the process ends; if it ever returns, its error is logged and profiling is over.
Task<void> profile(std::shared_ptr<api::Client> client, uint64_t host_id, std::string name,
                   std::string option) {
  Status ended =
      co_await prof::Profile(std::move(client), host_id, std::move(name), std::move(option));
  if (ended) {
    log::Println("<nil>");
  } else {
    log::Println(ended.error());
  }
}

api::ConfigData currentConfigData(const config::Config& registry) {
  api::ConfigData data;
  for (const auto& [name, option] : registry.CurrentConfig()) {
    data.Elems[name] = api::ConfigElem{option->Value, option->Source, option->Sensitive};
  }
  return data;
}

}  // namespace

Task<void> MainPhase(config::Config* registry, const AgentOptions* opts) {
  static auto* shared = new Shared();
  const std::string name = registry->Name;
  const std::string version = registry->Version.String();
  const std::shared_ptr<api::Client>& client = ApiClient();

  shared->ticker = core::polytick::New(std::chrono::seconds(1), std::chrono::seconds(1));
  shared->notifier = notify::Notifier::FromEnvironment();
  std::vector<std::string> aggr_uris(opts->aggr_uri.begin(), opts->aggr_uri.end());
  log::Printf("%s version %s starting, sending to %v", name, version, aggr_uris);
  if (shared->notifier.Enabled()) {
    shared->status.emplace(core::format::Sprintf("%s %s, host %d", name, version, opts->host_id),
                           std::vector<std::string>{opts->api_token});
    checkin::OnOutcome([](const checkin::Reporter::Outcome& outcome) {
      if (outcome.error) {
        shared->status->CheckinFailed(outcome.at.Seconds(), *outcome.error);
      } else {
        shared->status->CheckinSucceeded(outcome.at.Seconds());
      }
      statusChanged(shared);
    });
  }

  (void)shared->send_to_aggr_exited.TrySend(1);

  Spawn("signals",
        signals::HandleStandardSignals(client, opts->host_id, name, version,
                                       [](int /*signal*/, std::shared_ptr<signals::Step> step) {
                                         return cleanUp(shared, std::move(step));
                                       }));
  // Fed from here on, so a start-up that wedges the loop starves the watchdog too.
  if (int64_t every = shared->notifier.WatchdogEvery(shared->ticker->Period()); every > 0) {
    Spawn("Watchdog", watchdog(shared, every));
  }

  if (opts->fetch_config) {
    api::CallResult reported =
        co_await client->Agents.ReportConfig(opts->host_id, name, currentConfigData(*registry));
    if (!reported.ok()) {
      log::Warnf("can't report config to API: %s", *reported.error);
    }
  }

  if (!opts->profiling.empty()) {
    Spawn("prof.Profile", profile(client, opts->host_id, name, opts->profiling));
  }

  checkin::Setup(name, version, registry->BuildVersion, client);
  co_await checkin::Send(opts->host_id);
  co_await checkin::SendStartupEvent(client, opts->host_id, name, version);

  Spawn("SendLoop", checkinLoop(shared, opts->api_token, opts->host_id));
  Spawn("sys.GetMissedMultiticks", missedTicks(shared, opts->host_id, name));
  Spawn("GetApiTraffic", apiTraffic(shared, opts->host_id, name));
  Spawn("SendEvents", eventReporter(shared, client));

  std::optional<int> token = co_await shared->send_to_aggr_exited.Recv();
  (void)token;
  Spawn("aggregator.SendToAggregator",
        common::aggregator::SendToAggregator(
            aggr_uris,
            opts->aggr_bin_proto ? common::aggregator::Protocol::kBinary
                                 : common::aggregator::Protocol::kText,
            name, &shared->samples, &shared->send_to_aggr_exited, {},
            [](const std::string& address, const std::string& passed_over) {
              if (shared->status) {
                shared->status->AggregatorChosen(address, passed_over);
                statusChanged(shared);
              }
            }));
  if (shared->status && !shared->ticker->Stopped()) {  // not once stopping
    shared->ready = true;
    notifyManager(*shared, "READY=1\nSTATUS=" + shared->status->Changed().value_or(""));
  }

  // Start-up is over once the tasks above have had their first turns: the check-in loop, the
  // first telemetry sends. Its pages (the parsers of options and configuration, the first
  // handshake's certificate checks, the heap and stack it grew) go back to the kernel, so that
  // what stays resident is what the steady state uses.
  co_await core::runtime::SleepFor(kSettleTime);
  (void)core::runtime::ReleaseIdleMemory();

  // Blocks for ever: nothing ever sets this event.
  core::runtime::Event never;
  co_await never.Wait();
}

}  // namespace qb::agent
