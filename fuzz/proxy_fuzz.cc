// Feeds one input to the proxy package's readers of outside bytes: the SOCKS5 client's reading
// of a proxy's answers, the bypass list reader with its matching, and the proxy URL reader.
//
// Input layout: a flags byte, then the text. The text is the bypass list and the URL; it is also
// the proxy's byte stream, cut into chunks where it holds a NUL byte when flag 0x08 is set.
// Flags 0x03 choose the credentials, 0x04 the kind of destination.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/loop.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/scripted_server.h"
#include "xnet/proxy/per_host.h"
#include "xnet/proxy/scripted_proxy.h"
#include "xnet/proxy/socks5.h"
#include "xnet/proxy/url.h"

namespace {

using qb::xnet::Conn;
using qb::xnet::Dialer;
using qb::xnet::proxy::Auth;
using qb::xnet::proxy::PerHost;
using qb::xnet::proxy::socks5;
using qb::xnet::proxy::testing::NamedDialer;
using qb::xnet::proxy::testing::ScriptedDialer;

using qb::fuzz::check;

void fuzzSocks5(uint8_t flags, std::string_view text) {
  auto script = qb::fuzz::ScriptOf(text, (flags & 0x08) != 0);
  static const Auth kAuths[] = {
      {"", ""}, {"u", "p"}, {"", "p"}, {std::string(300, 'u'), std::string(300, 'p')}};
  static const char* const kDestinations[] = {"10.1.2.3:80", "api.example.com:443"};
  auto forward = std::make_shared<ScriptedDialer>(std::vector{script});
  socks5 dialer(kAuths[flags & 0x03], "127.0.0.1:1080", forward);
  auto conn =
      qb::core::runtime::BlockOn(dialer.Dial("tcp", kDestinations[(flags & 0x04) != 0 ? 1 : 0]));
  // A failure always hangs up on the proxy; a tunnel is handed over open.
  check(conn.has_value() != script->closed);
  check(!script->writes.empty() || !conn.has_value());
  // The exchange completes without the loop turning; one turn lets the cancelled watchdog
  // timer's handler run, so runs do not pile them up.
  qb::core::runtime::BlockOn(qb::fuzz::YieldOnce());
}

void fuzzPerHost(std::string_view text) {
  auto def = std::make_shared<NamedDialer>("def");
  auto bypass = std::make_shared<NamedDialer>("bypass");
  PerHost per_host(def, bypass);
  per_host.AddFromString(text);
  // Each listed piece as a destination, and a few fixed ones.
  std::vector<std::string> hosts = {"10.1.2.3", "::1", "a.corp", "corp", ""};
  size_t start = 0;
  while (start <= text.size() && hosts.size() < 64) {
    size_t comma = std::min(text.find(',', start), text.size());
    hosts.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  for (const std::string& host : hosts) {
    const std::shared_ptr<Dialer>& chosen = per_host.dialerForRequest(host);
    check(chosen == def || chosen == bypass);
  }
}

void fuzzUrl(std::string_view text) {
  auto url = qb::xnet::proxy::ParseUrl(text);
  if (!url) {
    // The message quotes the URL with its password hidden; it must still be a message.
    check(!url.error().message().empty());
    return;
  }
  (void)url->Redacted();
  (void)url->Hostname();
  (void)url->Port();
  (void)qb::xnet::proxy::FromURL(&*url, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  uint8_t flags = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzzSocks5(flags, text);
  fuzzPerHost(text);
  fuzzUrl(text);
  return 0;
}
