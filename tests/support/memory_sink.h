#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace qb::testing {

// Keeps every line handed to it, for tests that read what was logged.
class MemorySink : public log::LineSink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sends the process-wide log, at the given level and without date and time, into a MemorySink
// for as long as it lives; then puts back the writer and the level it found.
class LogCapture {
 public:
  explicit LogCapture(log::LogLevel level) : saved_(log::Writer()), level_(log::CurrentLevel()) {
    log::SetWriter(std::make_shared<log::LineWriter>(sink_, 0));
    log::SetLevel(level);
  }
  ~LogCapture() {
    log::SetWriter(saved_);
    log::SetLevel(level_);
  }
  std::vector<std::string> Lines() { return sink_->Lines(); }
  // The messages, without the line's header ("[WARN] pid[1] ").
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const std::string& line : sink_->Lines()) {
      size_t at = line.find("] ");
      if (line.compare(at + 2, 4, "pid[") == 0) {
        at = line.find("] ", at + 2);
      }
      out.push_back(line.substr(at + 2));
    }
    return out;
  }

 private:
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<log::LineWriter> saved_;
  log::LogLevel level_;
};

}  // namespace qb::testing
