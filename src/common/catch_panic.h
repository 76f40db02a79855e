#pragma once

#include <exception>
#include <string>

#include "log/log.h"

namespace qb::common {

// The main task's last word on an unexpected failure. Called from the catch-all handler around the
// main task's body, it ends the process with code 125 after one FATAL line
// "PANIC: <failure> <stack of the code that raised it>"; outside a handler it does nothing.
//   int main(int argc, char** argv) try { ... } catch (...) { common::CatchPanic(); }
// A watchdog ends the process after 5 seconds even if writing the line blocks.
void CatchPanic(log::SourcePlace place = log::SourcePlace::Here());

// A caught failure as the panic lines show it: its value, and the stack of the code that raised
// it (for failures that carry none, of the code that describes it).
struct FailureText {
  std::string value;
  std::string stack;
};
FailureText DescribeFailure(std::exception_ptr failure);

}  // namespace qb::common
