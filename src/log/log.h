#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/panic.h"
#include "core/base/result.h"
#include "core/format/format.h"
#include "core/runtime/mutex.h"
#include "log/logfile/logfile.h"
#include "log/syslog.h"

namespace qb::log {

// The logger's levels. The level is a plain signed integer so that an option can hold it.
using LogLevel = int;
inline constexpr LogLevel kDisabled = 0;
inline constexpr LogLevel kFatal = 1;
inline constexpr LogLevel kError = 2;
inline constexpr LogLevel kWarn = 3;
inline constexpr LogLevel kInfo = 4;
inline constexpr LogLevel kVerbose = 5;
inline constexpr LogLevel kDebug = 6;
inline constexpr LogLevel kSource = 7;

// "DISABLED" ... "SOURCE"; only the eight levels have names.
std::string_view LevelName(LogLevel level);

// Where a log call was made, captured at the call site: the last element of the file name and
// the line are what a SOURCE-level line shows.
struct SourcePlace {
  const char* file = "";
  int line = 0;
  static constexpr SourcePlace Here(const char* file = __builtin_FILE(),
                                    int line = __builtin_LINE()) {
    return SourcePlace{file, line};
  }
};

// A format text that remembers where it was written, so the f forms carry their caller's place.
struct Fmt {
  // Implicit: the format text of every f form converts, taking its caller's place with it.
  template <class S>
  Fmt(const S& s,  // NOLINT(google-explicit-constructor): see above
      const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : text(s), place{file, line} {}
  std::string_view text;
  SourcePlace place;
};

// The destination of finished lines. Each call hands over one whole line, written at once.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// Standard error, written with one write(2) per line and no buffering, so the line is out even
// when the process ends right after.
class StderrSink : public LineSink {
 public:
  void WriteLine(std::string_view line) override;
};

// Header flags of the line writer.
enum HeaderFlag : unsigned {
  kDate = 1,
  kTime = 2,
  kPlace = 4,
};

// Forms each line (header, message, final newline) and writes it to its sink under its own lock,
// so lines from the loop, the fatal watchdogs and the profiler never interleave. Any thread.
// The plain operations write the message with the header only, whatever the current level.
class LineWriter {
 public:
  explicit LineWriter(std::shared_ptr<LineSink> sink, unsigned flags = kDate | kTime);

  void writeLine(SourcePlace place, std::string_view text);

  unsigned Flags() const { return flags_.load(std::memory_order_relaxed); }
  void SetFlags(unsigned flags) { flags_.store(flags, std::memory_order_relaxed); }
  void SetPlaceFlag(bool on);
  LineSink& Sink() { return *sink_; }

  template <class... A>
  void Printf(Fmt fmt, const A&... args) {
    writeLine(fmt.place, core::format::Sprintf(fmt.text, args...));
  }
  template <class... A>
  [[noreturn]] void Fatalf(Fmt fmt, const A&... args) {
    writeLine(fmt.place, core::format::Sprintf(fmt.text, args...));
    exitProcess(1);
  }
  template <class... A>
  [[noreturn]] void Panicf(Fmt fmt, const A&... args) {
    std::string message = core::format::Sprintf(fmt.text, args...);
    writeLine(fmt.place, message);
    throw core::base::Panic(message);
  }
  // Plain and ln forms of the operations take their operands after the caller's place.
  template <class... A>
  void Print(SourcePlace place, const A&... args) {
    writeLine(place, core::format::Sprint(args...));
  }
  template <class... A>
  void Println(SourcePlace place, const A&... args) {
    writeLine(place, core::format::Sprintln(args...));
  }
  template <class... A>
  [[noreturn]] void Fatal(SourcePlace place, const A&... args) {
    writeLine(place, core::format::Sprint(args...));
    exitProcess(1);
  }
  template <class... A>
  [[noreturn]] void Fatalln(SourcePlace place, const A&... args) {
    writeLine(place, core::format::Sprintln(args...));
    exitProcess(1);
  }
  template <class... A>
  [[noreturn]] void Panic(SourcePlace place, const A&... args) {
    std::string message = core::format::Sprint(args...);
    writeLine(place, message);
    throw core::base::Panic(message);
  }
  template <class... A>
  [[noreturn]] void Panicln(SourcePlace place, const A&... args) {
    std::string message = core::format::Sprintln(args...);
    writeLine(place, message);
    throw core::base::Panic(message);
  }

  [[noreturn]] static void exitProcess(int code);

 private:
  std::shared_ptr<LineSink> sink_;
  std::atomic<unsigned> flags_;
  core::runtime::Mutex mu_;
};

// Process-wide logger state: the current level (read without a lock by every family operation)
// and the line writer in use. Tests swap the writer to capture lines.
LogLevel CurrentLevel();
// Clamps to 0..7; SOURCE is stored as DEBUG with caller places switched on.
void SetLevel(LogLevel level);
std::shared_ptr<LineWriter> Writer();
void SetWriter(std::shared_ptr<LineWriter> writer);

// Makes the rotating log file at path the destination, keeping the header flags. On failure the
// error is returned and the destination stays as it was. Start-up flow only, before any task logs.
Status UseLogfile(const std::string& path, const logfile::Options& options = {});

// Makes the local syslog daemon the destination (priority kern.info, the given tag); date and time
// go off, since the daemon stamps each message itself. "Unix syslog delivery error" when no socket
// answers, and the destination stays as it was. Start-up flow only, before any task logs.
Status UseSyslog(std::string_view tag, std::vector<std::string> socket_paths = LocalSyslogPaths());

// Destinations for UseLogfile and UseSyslog; each line arrives whole, under the writer's lock.
class LogfileSink : public LineSink {
 public:
  explicit LogfileSink(std::unique_ptr<logfile::logFileWriter> file) : file_(std::move(file)) {}
  // A line that cannot be written (full disk, vanished directory) is dropped.
  void WriteLine(std::string_view line) override;

 private:
  std::unique_ptr<logfile::logFileWriter> file_;
};

class SyslogSink : public LineSink {
 public:
  explicit SyslogSink(std::unique_ptr<SyslogClient> client) : client_(std::move(client)) {}
  void WriteLine(std::string_view line) override;

 private:
  std::unique_ptr<SyslogClient> client_;
};

namespace detail {
void writeFamily(SourcePlace place, std::string_view tag, std::string_view message);
[[noreturn]] void exitFatal();
}  // namespace detail

// The five families in their three forms. f forms: Debugf("x %d", 1). Plain and ln forms are
// class templates so that the caller's place can follow a parameter pack: Println("a", 1).
#define QB_LOG_F_FORM(Name, threshold, tag)                                          \
  template <class... A>                                                              \
  void Name(Fmt fmt, const A&... args) {                                             \
    if (CurrentLevel() >= (threshold)) {                                             \
      detail::writeFamily(fmt.place, tag, core::format::Sprintf(fmt.text, args...)); \
    }                                                                                \
  }
QB_LOG_F_FORM(Debugf, kDebug, "DEBUG")
QB_LOG_F_FORM(Warnf, kWarn, "WARN")
QB_LOG_F_FORM(Printf, kInfo, "INFO")
#undef QB_LOG_F_FORM

template <class... A>
[[noreturn]] void Fatalf(Fmt fmt, const A&... args) {
  if (CurrentLevel() >= kFatal) {
    detail::writeFamily(fmt.place, "FATAL", core::format::Sprintf(fmt.text, args...));
  }
  detail::exitFatal();
}

template <class... A>
[[noreturn]] void Panicf(Fmt fmt, const A&... args) {
  std::string message = core::format::Sprintf(fmt.text, args...);
  if (CurrentLevel() >= kError) {
    detail::writeFamily(fmt.place, "FATAL", message);
  }
  throw core::base::Panic(message);
}

#define QB_LOG_OPERAND_FORM(Name, joiner, threshold, tag, after)               \
  template <class... A>                                                        \
  struct Name {                                                                \
    explicit Name(const A&... args, SourcePlace place = SourcePlace::Here()) { \
      if (CurrentLevel() >= (threshold)) {                                     \
        detail::writeFamily(place, tag, core::format::joiner(args...));        \
      }                                                                        \
      (after);                                                                 \
    }                                                                          \
  };                                                                           \
  template <class... A>                                                        \
  Name(const A&...) -> Name<A...>;
QB_LOG_OPERAND_FORM(Debug, Sprint, kDebug, "DEBUG", (void)0)
QB_LOG_OPERAND_FORM(Debugln, Sprintln, kDebug, "DEBUG", (void)0)
QB_LOG_OPERAND_FORM(Warn, Sprint, kWarn, "WARN", (void)0)
QB_LOG_OPERAND_FORM(Warnln, Sprintln, kWarn, "WARN", (void)0)
QB_LOG_OPERAND_FORM(Print, Sprint, kInfo, "INFO", (void)0)
QB_LOG_OPERAND_FORM(Println, Sprintln, kInfo, "INFO", (void)0)
QB_LOG_OPERAND_FORM(Fatal, Sprint, kFatal, "FATAL", detail::exitFatal())
QB_LOG_OPERAND_FORM(Fatalln, Sprintln, kFatal, "FATAL", detail::exitFatal())
#undef QB_LOG_OPERAND_FORM

// Panic raises whatever the level; the line is written from ERROR up.
#define QB_LOG_PANIC_FORM(Name, joiner)                                        \
  template <class... A>                                                        \
  struct Name {                                                                \
    explicit Name(const A&... args, SourcePlace place = SourcePlace::Here()) { \
      std::string message = core::format::joiner(args...);                     \
      if (CurrentLevel() >= kError) {                                          \
        detail::writeFamily(place, "FATAL", message);                          \
      }                                                                        \
      throw core::base::Panic(message);                                        \
    }                                                                          \
  };                                                                           \
  template <class... A>                                                        \
  Name(const A&...) -> Name<A...>;
QB_LOG_PANIC_FORM(Panic, Sprint)
QB_LOG_PANIC_FORM(Panicln, Sprintln)
#undef QB_LOG_PANIC_FORM

// A logger value that other parts can be handed; it forwards to the process-wide operations.
// The place logged for a call through it is the forwarding operation's, as with any wrapper.
class Logger {
 public:
#define QB_LOGGER_OPERAND_FORM(Name)               \
  template <class... A>                            \
  void Name(const A&... args) const {              \
    log::Name<A...>(args..., SourcePlace::Here()); \
  }
  QB_LOGGER_OPERAND_FORM(Debug)
  QB_LOGGER_OPERAND_FORM(Debugln)
  QB_LOGGER_OPERAND_FORM(Warn)
  QB_LOGGER_OPERAND_FORM(Warnln)
  QB_LOGGER_OPERAND_FORM(Print)
  QB_LOGGER_OPERAND_FORM(Println)
#undef QB_LOGGER_OPERAND_FORM
#define QB_LOGGER_NORETURN_FORM(Name)                                       \
  template <class... A>                                                     \
  [[noreturn]] void Name(const A&... args) const {                          \
    log::Name<A...>(args..., SourcePlace::Here());                          \
    __builtin_unreachable(); /* the operation ends the process or throws */ \
  }
  QB_LOGGER_NORETURN_FORM(Fatal)
  QB_LOGGER_NORETURN_FORM(Fatalln)
  QB_LOGGER_NORETURN_FORM(Panic)
  QB_LOGGER_NORETURN_FORM(Panicln)
#undef QB_LOGGER_NORETURN_FORM

  template <class... A>
  void Warnf(Fmt fmt, const A&... args) const {
    log::Warnf(fmt, args...);
  }
  template <class... A>
  void Debugf(Fmt fmt, const A&... args) const {
    log::Debugf(fmt, args...);
  }
  template <class... A>
  void Printf(Fmt fmt, const A&... args) const {
    log::Printf(fmt, args...);
  }
  template <class... A>
  [[noreturn]] void Fatalf(Fmt fmt, const A&... args) const {
    log::Fatalf(fmt, args...);
  }
  template <class... A>
  [[noreturn]] void Panicf(Fmt fmt, const A&... args) const {
    log::Panicf(fmt, args...);
  }
};

}  // namespace qb::log
