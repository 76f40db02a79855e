// Feeds one input to the readers of what the API server sends back: the HTTP answer as the
// connection layer parses and inflates it, the API client's handling of statuses, redirects and
// unexpected payloads, and the configuration answer's JSON reader.
//
// Input layout: a flags byte, then the server's byte stream, cut into reads where it holds a NUL
// byte when flag 0x01 is set. Flag 0x02 makes the call the configuration fetch (which reads the
// answer), else a check-in (which does not).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/client.h"
#include "api-client/json.h"
#include "core/runtime/loop.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/scripted_server.h"
#include "xnet/http.h"
#include "xnet/proxy/scripted_proxy.h"

namespace {

using qb::xnet::proxy::testing::ProxyScript;
using qb::xnet::proxy::testing::ScriptedDialer;

using qb::fuzz::check;

class Quiet final : public qb::api::Logger {
 public:
  void Warnf(std::string_view /*format*/,
             std::span<const qb::core::format::Arg> /*args*/) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  uint8_t flags = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto read = qb::api::ReadStringMap(text);
  check(read.has_value() || !read.error().message().empty());

  auto script = qb::fuzz::ScriptOf(text, (flags & 0x01) != 0);
  qb::xnet::http::TransportOptions options;
  options.opener = qb::xnet::http::OpenerFrom(
      std::make_shared<ScriptedDialer>(std::vector<std::shared_ptr<ProxyScript>>{script}));
  qb::xnet::http::SetDefaultTransport(std::make_shared<qb::xnet::http::logTransport>(options));
  qb::api::SetBaseURI("http://api.example/api");
  qb::api::ClientRegistry registry;
  std::shared_ptr<qb::api::Client> client = qb::api::NewClient("t", registry);
  client->SetLog(std::make_shared<Quiet>());

  qb::api::CallResult call;
  if ((flags & 0x02) != 0) {
    call = qb::core::runtime::BlockOn(client->Agents.GetConfig(1, "a")).call;
  } else {
    call = qb::core::runtime::BlockOn(client->Agents.CheckIn(1, "a", qb::api::AgentStatus{}));
  }
  check(call.response.has_value() || call.error.has_value());
  if (call.response) {
    check(call.response->StatusCode >= 100 && call.response->StatusCode <= 999);
  }
  check(client->GetStats().requests == 1);
  // The scripted exchange completes without the loop ever turning; one turn lets the cancelled
  // timers' handlers run, as they do at once in the agent, so runs do not pile them up.
  qb::core::runtime::BlockOn(qb::fuzz::YieldOnce());
  return 0;
}
