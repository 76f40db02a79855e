#pragma once

#include <exception>
#include <string>
#include <utility>

namespace qb::core::runtime {

// An unexpected failure ("panic"): a programming error such as a report on an exited task state
// or an unsupported type code. The only use of exceptions in the agent; the task that owns the
// failure records it on the way out, and the main task's ends the process with code 125.
class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace qb::core::runtime

namespace qb {
using core::runtime::Panic;
}  // namespace qb
