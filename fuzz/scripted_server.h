// The scripted server of the transport tests, fed with the fuzzer's bytes, for the targets that
// read a server's answers.
#pragma once

#include <memory>
#include <string_view>

#include "core/runtime/loop.h"
#include "xnet/proxy/scripted_proxy.h"

namespace qb::fuzz {

// The bytes a server sends as the scripted connection plays them: one read, or, with `cut`, one
// read for each piece between NUL bytes, so that every way a stream can arrive is tried.
inline std::shared_ptr<xnet::proxy::testing::ProxyScript> ScriptOf(std::string_view stream,
                                                                   bool cut) {
  auto script = std::make_shared<xnet::proxy::testing::ProxyScript>();
  if (!cut) {
    script->replies.emplace_back(stream);
    return script;
  }
  size_t start = 0;
  while (start <= stream.size()) {
    size_t nul = stream.find('\0', start);
    nul = nul == std::string_view::npos ? stream.size() : nul;
    script->replies.emplace_back(stream.substr(start, nul - start));
    start = nul + 1;
  }
  return script;
}

// One turn of the loop, so that the handlers of timers an exchange cancelled run and do not pile
// up from one input to the next.
inline core::runtime::Task<void> YieldOnce() { co_await core::runtime::Yield(); }

}  // namespace qb::fuzz
