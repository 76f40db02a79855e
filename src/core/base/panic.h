#pragma once

#include <execinfo.h>

#include <array>
#include <exception>
#include <span>
#include <string>
#include <utility>

namespace qb::core::base {

// An unexpected failure ("panic"): a programming error such as a report on an exited task state
// or an unsupported type code. The only use of exceptions in the agent; the task that owns the
// failure records it on the way out, and the main task's ends the process with code 125.
// It keeps the return addresses of the code that raised it: by the time it is caught, that stack
// has been unwound, and the report that ends the process needs it.
class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {
    frame_count_ = ::backtrace(frames_.data(), static_cast<int>(frames_.size()));
  }
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  std::span<void* const> Frames() const {
    return {frames_.data(), static_cast<size_t>(frame_count_ > 0 ? frame_count_ : 0)};
  }

 private:
  std::string message_;
  std::array<void*, 48> frames_{};
  int frame_count_ = 0;
};

}  // namespace qb::core::base

namespace qb {
using core::base::Panic;
}  // namespace qb
