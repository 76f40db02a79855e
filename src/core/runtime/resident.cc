#include "core/runtime/resident.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/read_file.h"

// The linker's bounds of the program's own image, code to .bss.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming): the linker's name
extern "C" const char __executable_start[];
// NOLINTNEXTLINE(readability-identifier-naming): the linker's name
extern "C" const char _end[];

namespace qb::core::runtime {

namespace {

struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  bool writable = false;
  bool is_private = false;
  unsigned major_dev = 0;
  unsigned minor_dev = 0;
  uint64_t inode = 0;
  std::string_view name;
  size_t anonymous_kb = 0;
};

// The header line of a smaps entry: "start-end perms offset major:minor inode  [name]".
bool parseHeader(std::string_view line, Mapping* m) {
  char perms[5] = {};
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t offset = 0;
  unsigned major_dev = 0;
  unsigned minor_dev = 0;
  uint64_t inode = 0;
  int name_at = 0;
  const std::string text(line);
  if (std::sscanf(text.c_str(), "%" SCNx64 "-%" SCNx64 " %4s %" SCNx64 " %x:%x %" SCNu64 " %n",
                  &start, &end, perms, &offset, &major_dev, &minor_dev, &inode, &name_at) < 7) {
    return false;
  }
  *m = Mapping{};
  m->start = static_cast<uintptr_t>(start);
  m->end = static_cast<uintptr_t>(end);
  m->writable = perms[1] == 'w';
  m->is_private = perms[3] == 'p';
  m->major_dev = major_dev;
  m->minor_dev = minor_dev;
  m->inode = inode;
  if (name_at > 0 && static_cast<size_t>(name_at) <= line.size()) {
    m->name = line.substr(static_cast<size_t>(name_at));
  }
  return true;
}

// Lowest address of the calling thread's stack still in use, with two pages to spare for the
// frames of the calls that follow (madvise's own among them). Not inlined, so the frame it
// measures from is below its caller's.
[[gnu::noinline]] uintptr_t stackInUseFrom() {
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  return (here & ~(page - 1)) - 2 * page;
}

// Drops the pages of [from, to) from this process's mappings. The range comes from the kernel's
// own list of mappings, which speaks in addresses, not in pointers to objects.
bool dontNeed(uintptr_t from, uintptr_t to) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): an address from /proc/self/smaps, not an object
  return ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0;
}

class Releaser {
 public:
  Releaser() {
    struct stat exe {};
    if (::stat("/proc/self/exe", &exe) == 0) {
      exe_known_ = true;
      exe_major_ = major(exe.st_dev);
      exe_minor_ = minor(exe.st_dev);
      exe_inode_ = exe.st_ino;
    }
    // Only the process's first thread runs on the mapping the kernel names [stack].
    main_thread_ = ::gettid() == ::getpid();
    stack_used_from_ = stackInUseFrom();
  }

  // One mapping, once its fields have been read.
  void Consider(const Mapping& m, Released* out) const {
    if (m.anonymous_kb != 0 || m.end <= m.start) {
      return;
    }
    // Both the file and the addresses must be the program's: under an emulator such as
    // qemu-user, /proc/self/exe and the mappings listed may be the emulator's own.
    const auto image_start = reinterpret_cast<uintptr_t>(__executable_start);
    const auto image_end = reinterpret_cast<uintptr_t>(_end);
    if (exe_known_ && !m.writable && m.is_private && m.inode == exe_inode_ &&
        m.major_dev == exe_major_ && m.minor_dev == exe_minor_ && m.start >= image_start &&
        m.end <= image_end + static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE))) {
      if (dontNeed(m.start, m.end)) {
        out->code_bytes += m.end - m.start;
      }
    }
  }

  void ConsiderStack(const Mapping& m, Released* out) const {
    if (!main_thread_ || m.name != "[stack]" || stack_used_from_ <= m.start ||
        stack_used_from_ > m.end) {
      return;
    }
    if (dontNeed(m.start, stack_used_from_)) {
      out->stack_bytes += stack_used_from_ - m.start;
    }
  }

 private:
  bool exe_known_ = false;
  unsigned exe_major_ = 0;
  unsigned exe_minor_ = 0;
  uint64_t exe_inode_ = 0;
  bool main_thread_ = false;
  uintptr_t stack_used_from_ = 0;
};

// The executable's clean pages and the stack below its depth, found in the process's mappings.
void releaseMappings(Released* out_ptr) {
  Released& out = *out_ptr;
  // smaps, not maps: a mapping of the executable may hold pages of its own (copies made by a
  // write, such as a debugger's breakpoints), and only smaps tells.
  const std::optional<std::string> smaps = ReadWholeFile("/proc/self/smaps");
  if (!smaps) {
    return;
  }
  const Releaser releaser;
  Mapping current;
  bool have = false;
  auto finish = [&] {
    if (have) {
      releaser.Consider(current, &out);
      releaser.ConsiderStack(current, &out);
    }
  };
  std::string_view rest(*smaps);
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    constexpr std::string_view kAnonymous = "Anonymous:";
    if (line.starts_with(kAnonymous)) {
      current.anonymous_kb =
          std::strtoull(std::string(line.substr(kAnonymous.size())).c_str(), nullptr, 10);
      continue;
    }
    Mapping next;
    // Field lines start with a capitalised name; header lines with a hexadecimal address.
    if (!line.empty() && line.front() >= 'A' && line.front() <= 'Z') {
      continue;
    }
    if (parseHeader(line, &next)) {
      finish();
      current = next;
      have = true;
    }
  }
  finish();
}

}  // namespace

Released ReleaseIdleMemory() {
  Released out;
  releaseMappings(&out);
  // The heap last: malloc_trim gives back every whole free page, not only the top of the heap,
  // and the walk above has just freed its copy of smaps (tens of kB, written) into it.
  out.heap_trimmed = ::malloc_trim(0) == 1;
  return out;
}

}  // namespace qb::core::runtime
