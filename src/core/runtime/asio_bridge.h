#pragma once

// For the few packages that own sockets: the loop's Asio context and a way to await an Asio
// asynchronous operation from a Task. Everything else includes only the runtime's own headers,
// which keeps Asio (and its compile cost) out of most of the build.

#include <coroutine>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "core/runtime/loop.h"

namespace qb::core::runtime {

namespace asio = boost::asio;

asio::io_context& IoContext();

// Awaits an Asio operation started by init(handler). The handler's arguments come back as a tuple:
//   auto [ec, n] = co_await AsyncOp<boost::system::error_code, size_t>(
//       [&](auto handler) { socket.async_read_some(buffer, std::move(handler)); });
// Asio never completes an operation inside its initiating call, so the task is suspended before
// the handler can resume it. The handler resumes the task directly on the loop thread.
template <class... Results, class Init>
auto AsyncOp(Init init) {
  struct Awaiter {
    Init init;
    std::optional<std::tuple<Results...>> result;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      init([this, h](Results... args) {
        result.emplace(std::move(args)...);
        h.resume();
      });
    }
    std::tuple<Results...> await_resume() { return std::move(*result); }
  };
  return Awaiter{std::move(init), std::nullopt};
}

}  // namespace qb::core::runtime
