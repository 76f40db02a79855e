#include "log/logfile/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace qb::log::logfile {

namespace {

// "open /var/log/x.log: permission denied": the operation, the path and the system's reason.
std::string pathError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return std::string(op) + " " + path + ": " + reason;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The suffix of a backup: eight digits, ".", four digits, and optionally "." and more digits.
bool isBackupSuffix(std::string_view s) {
  if (s.size() < 13 || !allDigits(s.substr(0, 8)) || s[8] != '.' || !allDigits(s.substr(9, 4))) {
    return false;
  }
  if (s.size() == 13) {
    return true;
  }
  return s[13] == '.' && allDigits(s.substr(14));
}

std::string minuteStamp(std::chrono::system_clock::time_point now) {
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm utc {};
  ::gmtime_r(&t, &utc);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d.%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min);
  return buf;
}

Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return Fail(pathError("open", dir, errno));
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

int removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  int err = errno;
  if (err != EINVAL && err != ENOSYS) {
    return err;
  }
  // File systems without RENAME_NOREPLACE: only this writer renames the log, so a check first
  // is as good.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    return EEXIST;
  }
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// A clock step back, or backups made by another writer since the newest one was learnt, can make
// a computed name collide; each retry moves to the next index. Bounded so that a directory full
// of odd names cannot hold the writer in a loop.
constexpr int kMaxRenameTries = 64;

}  // namespace

FileOps SystemFileOps() {
  return FileOps{listDir, removeFile, renameNoReplace,
                 [] { return std::chrono::system_clock::now(); }};
}

logFileWriter::logFileWriter(std::string file_name, Options options, FileOps ops)
    : fileName_(std::move(file_name)), opts_(options), ops_(std::move(ops)) {}

logFileWriter::~logFileWriter() { closeFile(); }

Result<std::unique_ptr<logFileWriter>> logFileWriter::New(std::string file_name, Options options,
                                                          FileOps ops) {
  std::unique_ptr<logFileWriter> w(
      new logFileWriter(std::move(file_name), options, std::move(ops)));
  if (Status opened = w->checkFile(0); !opened) {
    return Fail(opened.error());
  }
  return w;
}

Result<size_t> logFileWriter::Write(std::string_view bytes) {
  if (Status checked = checkFile(bytes.size()); !checked) {
    return Fail(checked.error());
  }
  for (;;) {
    ssize_t n = ::write(file_, bytes.data(), bytes.size());
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return Fail(pathError("write", fileName_, errno));
    }
  }
}

Status logFileWriter::Close() {
  if (file_ < 0) {
    return Fail("invalid argument");
  }
  int fd = file_;
  file_ = -1;
  if (::close(fd) != 0) {
    return Fail(pathError("close", fileName_, errno));
  }
  return Ok();
}

void logFileWriter::closeFile() {
  if (file_ >= 0) {
    ::close(file_);
    file_ = -1;
  }
}

Status logFileWriter::checkFile(uint64_t size) {
  if (file_ >= 0) {
    struct stat st {};
    if (::stat(fileName_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      // Moved, deleted or replaced from outside (logrotate's create mode, an operator's rm):
      // reopen at the path rather than keep writing into a file nobody reads.
      closeFile();
    } else if (opts_.MaxSize > 0 &&
               static_cast<uint64_t>(st.st_size) + size > static_cast<uint64_t>(opts_.MaxSize)) {
      closeFile();
      rotate(ops_.now());
    }
  }
  if (file_ < 0) {
    // O_APPEND keeps the file dense after an outside truncation (logrotate's copytruncate).
    int fd = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
      return Fail(pathError("open", fileName_, errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return Fail(pathError("stat", fileName_, err));
    }
    file_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    // dup2 leaves close-on-exec off on 1 and 2, as standard descriptors should be.
    if (opts_.CaptureStderr) {
      ::dup2(fd, STDERR_FILENO);
    }
    if (opts_.CaptureStdout) {
      ::dup2(fd, STDOUT_FILENO);
    }
  }
  return Ok();
}

void logFileWriter::rotate(std::chrono::system_clock::time_point now) {
  std::optional<std::vector<backupInfo>> listed;
  if (opts_.MaxBackups >= 1) {
    std::vector<backupInfo> list = backups();
    auto keep = static_cast<size_t>(opts_.MaxBackups - 1);
    if (list.size() > keep) {
      // Room for the backup made below, so at most MaxBackups remain after it.
      for (size_t i = keep; i < list.size(); ++i) {
        ops_.remove(list[i].path);
      }
      list.resize(keep);
    }
    listed = std::move(list);
  }

  std::string ts = minuteStamp(now);
  if (!lastBackup_) {
    if (!listed) {
      listed = backups();
    }
    lastBackup_ = listed->empty() ? backupInfo{} : listed->front();
  }
  if (lastBackup_->ts == ts) {
    ++lastBackup_->index;
  } else {
    lastBackup_->ts = ts;
    lastBackup_->index = 0;
  }
  for (int tries = 0; tries < kMaxRenameTries; ++tries) {
    std::string name = backupName(ts, lastBackup_->index);
    if (ops_.rename(fileName_, name) != EEXIST) {
      // Any other failure leaves the file where it is: checkFile reopens it under its old name and
      // the next write that is still too large tries again.
      lastBackup_->path = name;
      return;
    }
    ++lastBackup_->index;
  }
}

std::vector<backupInfo> logFileWriter::backups() const {
  size_t slash = fileName_.rfind('/');
  std::string dir = slash == std::string::npos ? "." : fileName_.substr(0, slash + 1);
  std::string prefix = (slash == std::string::npos ? fileName_ : fileName_.substr(slash + 1)) + ".";
  Result<std::vector<std::string>> names = ops_.list_dir(dir);
  std::vector<backupInfo> found;
  if (!names) {
    return found;
  }
  for (const std::string& name : *names) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    std::string_view rest = name;
    rest.remove_prefix(prefix.size());
    if (!isBackupSuffix(rest)) {
      continue;
    }
    backupInfo b;
    b.ts = std::string(rest.substr(0, 13));
    if (rest.size() > 13) {
      std::string_view digits = rest.substr(14);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), b.index);
      if (ec != std::errc() || end != digits.data() + digits.size()) {
        continue;  // an index too large to be one of ours
      }
    }
    // Deleted later under the name it was found by: ".01" and ".1" read as the same index.
    b.path = fileName_;
    b.path += '.';
    b.path += rest;
    found.push_back(std::move(b));
  }
  std::sort(found.begin(), found.end(), [](const backupInfo& a, const backupInfo& b) {
    if (a.ts != b.ts) {
      return a.ts > b.ts;
    }
    return a.index > b.index;
  });
  return found;
}

std::string logFileWriter::backupName(const std::string& ts, int64_t index) const {
  std::string name = fileName_ + "." + ts;
  if (index >= 1) {
    name += '.';
    name += std::to_string(index);
  }
  return name;
}

std::string JoinNormal(std::string_view dir, std::string_view name) {
  const bool rooted = !dir.empty() && dir.front() == '/';
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= dir.size()) {
    size_t slash = dir.find('/', at);
    if (slash == std::string_view::npos) {
      slash = dir.size();
    }
    std::string_view part = dir.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) {
        continue;
      }
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::string_view part : parts) {
    out.append(part).push_back('/');
  }
  out.append(name);
  return out;
}

}  // namespace qb::log::logfile
