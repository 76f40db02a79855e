/*
 * Turns a message into one line with a header and hands it to the current destination. The log
 * families test the level, writeFamily adds the tag, and the LineWriter in use adds date, time and
 * place before its sink gets the line; calls made directly on a LineWriter skip the level and the
 * tag. The level and the writer slot are shared by the whole process. UseLogfile and UseSyslog
 * change the destination by installing a new LineWriter, so they must carry the header flags over
 * from the old one.
 */
#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "log/wall_clock.h"

namespace qb::log {

namespace {

std::atomic<LogLevel> current_level{kInfo};
// Keeps the place flag and the stored level in step when two threads call SetLevel; readers of the
// level do not take it.
std::mutex set_level_mu;

std::shared_ptr<LineWriter>& writerSlot() {
  // Never destroyed: fatal watchdog threads may log while static destructors would run.
  static auto* slot =
      new std::shared_ptr<LineWriter>(std::make_shared<LineWriter>(std::make_shared<StderrSink>()));
  return *slot;
}

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Writes the last two decimal digits, padded: 7 gives "07". A year such as 2031 is passed in
// halves, 20 and then 31.
void appendTwo(std::string& out, int v) {
  out += static_cast<char>('0' + (v / 10) % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

std::string_view LevelName(LogLevel level) {
  static constexpr std::string_view kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                                "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  // LogLevel is a plain int, so values outside the table must be stopped before they index it.
  if (level < 0 || level > kSource) {
    return "UNKNOWN";
  }
  return kNames[level];
}

void StderrSink::WriteLine(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // the line is lost; logging never fails its caller
    }
    // A write may take only part of the line; the loop goes on with the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

LineWriter::LineWriter(std::shared_ptr<LineSink> sink, unsigned flags)
    : sink_(std::move(sink)), flags_(flags) {}

void LineWriter::SetPlaceFlag(bool on) {
  unsigned f = flags_.load(std::memory_order_relaxed);
  flags_.store(on ? (f | kPlace) : (f & ~static_cast<unsigned>(kPlace)), std::memory_order_relaxed);
}

void LineWriter::writeLine(SourcePlace place, std::string_view text) {
  // Read once, so that a flag change by another thread cannot alter the header halfway through the
  // line.
  unsigned flags = Flags();
  std::string line;
  line.reserve(text.size() + 48);
  if ((flags & (kDate | kTime)) != 0) {
    time_t now = wallSeconds();
    struct tm local {};
    ::localtime_r(&now, &local);
    if ((flags & kDate) != 0) {
      int year = local.tm_year + 1900;
      appendTwo(line, year / 100);
      appendTwo(line, year % 100);
      line += '/';
      appendTwo(line, local.tm_mon + 1);
      line += '/';
      appendTwo(line, local.tm_mday);
      line += ' ';
    }
    if ((flags & kTime) != 0) {
      appendTwo(line, local.tm_hour);
      line += ':';
      appendTwo(line, local.tm_min);
      line += ':';
      appendTwo(line, local.tm_sec);
      line += ' ';
    }
  }
  if ((flags & kPlace) != 0) {
    line += baseName(place.file);
    line += ':';
    line += std::to_string(place.line);
    line += ": ";
  }
  line += text;
  // Text from the ln forms already ends in a newline and gets no second one; empty text with no
  // header still gives a blank line.
  if (line.empty() || line.back() != '\n') {
    line += '\n';
  }
  // The line is complete by now, so the lock is held only while the sink writes.
  std::lock_guard<core::runtime::Mutex> lock(mu_);
  sink_->WriteLine(line);
}

// _exit does not flush stdio buffers, hence the explicit flush of stdout.
void LineWriter::exitProcess(int code) {
  // No clean-up and no static destructors: other threads may still be running.
  std::fflush(stdout);
  ::_exit(code);
}

LogLevel CurrentLevel() { return current_level.load(std::memory_order_relaxed); }

void SetLevel(LogLevel level) {
  if (level < kDisabled) {
    level = kDisabled;
  }
  if (level > kSource) {
    level = kSource;
  }
  std::lock_guard<std::mutex> lock(set_level_mu);
  // SOURCE survives only as the place flag: after SetLevel(7), CurrentLevel() returns 6.
  if (level == kSource) {
    Writer()->SetPlaceFlag(true);
    level = kDebug;
  } else {
    Writer()->SetPlaceFlag(false);
  }
  current_level.store(level, std::memory_order_relaxed);
}

void LogfileSink::WriteLine(std::string_view line) { (void)file_->Write(line); }

void SyslogSink::WriteLine(std::string_view line) { (void)client_->Write(line); }

Status UseLogfile(const std::string& path, const logfile::Options& options) {
  Result<std::unique_ptr<logfile::logFileWriter>> file = logfile::logFileWriter::New(path, options);
  if (!file) {
    return Fail(file.error());
  }
  // Without this copy, a SOURCE level set earlier would stop showing caller places, because the
  // new writer starts with date and time only.
  unsigned flags = Writer()->Flags();
  SetWriter(std::make_shared<LineWriter>(std::make_shared<LogfileSink>(std::move(*file)), flags));
  return Ok();
}

// Facility kern (0) with severity info (6): the priority the agent's syslog lines have always had,
// which filters on the daemon side are written against.
constexpr int kSyslogPriority = 6;

Status UseSyslog(std::string_view tag, std::vector<std::string> socket_paths) {
  Result<std::unique_ptr<SyslogClient>> client =
      SyslogClient::Dial(kSyslogPriority, std::string(tag), std::move(socket_paths));
  if (!client) {
    return Fail(client.error());
  }
  unsigned flags = Writer()->Flags() & ~static_cast<unsigned>(kDate | kTime);
  SetWriter(std::make_shared<LineWriter>(std::make_shared<SyslogSink>(std::move(*client)), flags));
  return Ok();
}

// The caller shares ownership of the writer, so it can finish its line even if SetWriter replaces
// the writer meanwhile. The slot must be reached through the atomic load and store, as other
// threads may be reading it.
std::shared_ptr<LineWriter> Writer() { return std::atomic_load(&writerSlot()); }

void SetWriter(std::shared_ptr<LineWriter> writer) {
  std::atomic_store(&writerSlot(), std::move(writer));
}

namespace detail {

void writeFamily(SourcePlace place, std::string_view tag, std::string_view message) {
  std::string body;
  // The test is on the current level, not the message's: a warning reads "[WARN] x" at level WARN
  // but "[WARN] pid[12] x" at INFO and above.
  if (CurrentLevel() < kInfo) {
    body = core::format::Sprintf("[%s] %s", tag, message);
  } else {
    body = core::format::Sprintf("[%s] pid[%d] %s", tag, static_cast<int64_t>(::getpid()), message);
  }
  Writer()->writeLine(place, body);
}

void exitFatal() { LineWriter::exitProcess(1); }

}  // namespace detail

}  // namespace qb::log
