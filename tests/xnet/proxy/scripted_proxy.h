#pragma once

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/runtime/task.h"
#include "core/runtime/timer.h"
#include "xnet/conn.h"
#include "xnet/dialer.h"

namespace qb::xnet::proxy::testing {

using core::runtime::Task;

inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) {
    out.push_back(static_cast<char>(b));
  }
  return out;
}

// What a scripted proxy does once it has sent every chunk of its script.
enum class AfterScript {
  kClose,  // ends the stream: reads return 0
  kStall,  // never answers again: a read waits until the connection is closed
};

// The proxy side of one scripted connection, kept after the Conn itself is gone so that a test
// can read what the client sent and whether it hung up.
struct ProxyScript {
  std::vector<std::string> replies;  // sent in order, one chunk per read at most
  AfterScript after = AfterScript::kClose;
  std::optional<size_t> failing_write;  // index of the client write that fails, if any

  std::vector<std::string> writes;  // what the client sent (or tried to), one per WriteAll
  bool closed = false;
  size_t next = 0;
  size_t offset = 0;
  core::runtime::Event closed_event;
};

// A Conn that plays a ProxyScript: it answers reads from the script whatever was written, and
// records every write. Loop thread only.
class ScriptedConn final : public Conn {
 public:
  explicit ScriptedConn(std::shared_ptr<ProxyScript> script) : s_(std::move(script)) {}
  ~ScriptedConn() override = default;

  Task<Result<size_t>> ReadSome(std::span<char> buf) override {
    if (s_->closed) {
      co_return Fail("read on closed connection");
    }
    while (s_->next < s_->replies.size() && s_->offset == s_->replies[s_->next].size()) {
      ++s_->next;
      s_->offset = 0;
    }
    if (s_->next == s_->replies.size()) {
      if (s_->after == AfterScript::kClose) {
        co_return size_t{0};
      }
      co_await s_->closed_event.Wait();
      co_return Fail("read on closed connection");
    }
    const std::string& chunk = s_->replies[s_->next];
    size_t n = std::min(buf.size(), chunk.size() - s_->offset);
    std::memcpy(buf.data(), chunk.data() + s_->offset, n);
    s_->offset += n;
    co_return n;
  }

  Task<Status> WriteAll(std::span<const char> data) override {
    if (s_->closed) {
      co_return Fail("write on closed connection");
    }
    bool fails = s_->failing_write == s_->writes.size();
    s_->writes.emplace_back(data.data(), data.size());
    if (fails) {
      co_return Fail("write: broken pipe");
    }
    co_return Ok();
  }

  void Close() override {
    s_->closed = true;
    s_->closed_event.Set();
  }
  std::string LocalAddress() const override { return "127.0.0.1:50000"; }
  std::string RemoteAddress() const override { return "127.0.0.1:1080"; }

 private:
  std::shared_ptr<ProxyScript> s_;
};

// Hands out connections playing the given scripts in turn, or fails every dial with an error.
// Records what was dialed.
class ScriptedDialer final : public Dialer {
 public:
  explicit ScriptedDialer(std::vector<std::shared_ptr<ProxyScript>> scripts)
      : scripts_(std::move(scripts)) {}
  explicit ScriptedDialer(std::string error) : error_(std::move(error)) {}

  Task<Result<std::unique_ptr<Conn>>> Dial(std::string network, std::string address) override {
    dialed.emplace_back(network, address);
    if (!error_.empty()) {
      co_return Fail(error_);
    }
    if (scripts_.empty()) {
      co_return Fail("no script left");
    }
    std::shared_ptr<ProxyScript> script = scripts_.front();
    scripts_.erase(scripts_.begin());
    co_return std::unique_ptr<Conn>(std::make_unique<ScriptedConn>(std::move(script)));
  }

  std::vector<std::pair<std::string, std::string>> dialed;

 private:
  std::vector<std::shared_ptr<ProxyScript>> scripts_;
  std::string error_;
};

// A dialer that only records what it was asked for: stands in for a route whose choice a test
// checks. Every dial fails with the dialer's name, so the failure shows which one was taken.
class NamedDialer final : public Dialer {
 public:
  explicit NamedDialer(std::string name) : name_(std::move(name)) {}
  Task<Result<std::unique_ptr<Conn>>> Dial(std::string network, std::string address) override {
    dialed.emplace_back(network, address);
    co_return Fail(name_);
  }
  std::vector<std::pair<std::string, std::string>> dialed;

 private:
  std::string name_;
};

}  // namespace qb::xnet::proxy::testing
