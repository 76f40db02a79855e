#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace qb::log::logfile {

// Settings of the log-file writer.
struct Options {
  int64_t MaxSize = 0;         // bytes; rotate when a write would make the file larger; <= 0: never
  int64_t MaxBackups = 0;      // backups to keep; <= 0: keep all
  bool CaptureStderr = false;  // descriptor 2 writes into the log file
  bool CaptureStdout = false;  // descriptor 1 writes into the log file
};

// One backup of the log: its UTC minute stamp ("20200303.1405"), the number that tells apart
// backups of the same minute (0: none) and the path it was found under.
struct backupInfo {  // NOLINT(readability-identifier-naming): the name the design gives it
  std::string ts;
  int64_t index = 0;
  std::string path;
};

// The file-system calls rotation makes, replaceable so that tests can list, fail and time them.
// Each returns 0 or the errno of the failure.
struct FileOps {
  // Names of the entries of a directory (without the directory).
  std::function<Result<std::vector<std::string>>(const std::string& dir)> list_dir;
  std::function<int(const std::string& path)> remove;
  // Must not replace an existing file at `to` (EEXIST then), so a backup is never overwritten.
  std::function<int(const std::string& from, const std::string& to)> rename;
  std::function<std::chrono::system_clock::time_point()> now;
};
FileOps SystemFileOps();

// The path of the file name in the directory dir, in normal form and without asking the file
// system: runs of slashes become one, "." elements go, a "name/.." pair cancels, ".." right after
// the root goes. name is one plain file name.
std::string JoinNormal(std::string_view dir, std::string_view name);

// Appends lines to a log file at a fixed path, rotates it by size into time-stamped backups
// (path + ".20200303.1405" and, within one UTC minute, ".1", ".2", ...), keeps at most MaxBackups
// of them, and follows the path when an outside tool moves, deletes or replaces the file. With
// capture on, descriptors 1 and 2 are kept pointing at the file in use, so a crash report written
// there lands in the log too.
//
// Every write costs one stat(2) of the path besides the write; the size decision uses the size on
// disk, including what captured output added. No lock of its own: its one owner (the logger's
// line writer) serialises calls. A failure to open or write is returned and the next write tries
// to open again; nothing here ever blocks on anything but the file system.
class logFileWriter {  // NOLINT(readability-identifier-naming): the name the design gives it
 public:
  // Opens the file at once (creating it 0640); an open error is returned and no writer is made.
  static Result<std::unique_ptr<logFileWriter>> New(std::string file_name, Options options,
                                                    FileOps ops = SystemFileOps());
  ~logFileWriter();
  logFileWriter(const logFileWriter&) = delete;
  logFileWriter& operator=(const logFileWriter&) = delete;

  // Appends bytes in one write(2), after the checks above; returns what the system wrote.
  Result<size_t> Write(std::string_view bytes);
  // Forgets and closes the open file ("invalid argument" with none); a later Write reopens it.
  Status Close();

  const std::string& FileName() const { return fileName_; }

 private:
  logFileWriter(std::string file_name, Options options, FileOps ops);

  Status checkFile(uint64_t size);
  void rotate(std::chrono::system_clock::time_point now);
  std::vector<backupInfo> backups() const;
  std::string backupName(const std::string& ts, int64_t index) const;
  void closeFile();

  std::string fileName_;
  int file_ = -1;
  dev_t dev_ = 0;  // of the open file, as fstat(2) reported it right after opening
  ino_t ino_ = 0;
  Options opts_;
  std::optional<backupInfo> lastBackup_;
  FileOps ops_;
};

}  // namespace qb::log::logfile
