#include "prof/symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace qb::prof {

namespace {

bool readAt(int fd, void* out, size_t size, uint64_t offset) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n <= 0) {
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The NUL-terminated text at offset, read in pieces.
std::string readString(int fd, uint64_t offset) {
  std::string out;
  char piece[256];
  for (;;) {
    ssize_t n = ::pread(fd, piece, sizeof piece, static_cast<off_t>(offset));
    if (n <= 0) {
      return out;
    }
    const auto* end = static_cast<const char*>(std::memchr(piece, 0, static_cast<size_t>(n)));
    if (end != nullptr) {
      out.append(piece, static_cast<size_t>(end - piece));
      return out;
    }
    out.append(piece, static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
}

// Names the addresses (file-relative, sorted) from one ELF file's function symbols: .symtab when
// the file has one, else .dynsym. names[i] stays empty for an address no function covers.
void nameFromFile(const std::string& path, const std::vector<uint64_t>& sorted,
                  std::vector<std::string>* names) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  Elf64_Ehdr eh{};
  std::vector<Elf64_Shdr> sections;
  if (readAt(fd, &eh, sizeof eh, 0) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_shentsize == sizeof(Elf64_Shdr)) {
    sections.resize(eh.e_shnum);
    if (!readAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff)) {
      sections.clear();
    }
  }
  const Elf64_Shdr* symtab = nullptr;
  for (uint32_t want : {SHT_SYMTAB, SHT_DYNSYM}) {
    for (const Elf64_Shdr& sh : sections) {
      if (sh.sh_type == want && sh.sh_link < sections.size()) {
        symtab = &sh;
        break;
      }
    }
    if (symtab != nullptr) {
      break;
    }
  }
  if (symtab == nullptr) {
    ::close(fd);
    return;
  }
  // The covering symbol of each address: its name's offset, 0 when none was found yet.
  std::vector<uint32_t> name_at(sorted.size(), 0);
  constexpr size_t kPiece = 512;  // symbols per read
  std::vector<Elf64_Sym> piece(kPiece);
  const size_t count = symtab->sh_size / sizeof(Elf64_Sym);
  for (size_t first = 0; first < count; first += kPiece) {
    const size_t n = std::min(kPiece, count - first);
    if (!readAt(fd, piece.data(), n * sizeof(Elf64_Sym),
                symtab->sh_offset + first * sizeof(Elf64_Sym))) {
      break;
    }
    for (size_t k = 0; k < n; ++k) {
      const Elf64_Sym& sym = piece[k];
      const int type = ELF64_ST_TYPE(sym.st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_value == 0 || sym.st_size == 0 ||
          sym.st_shndx == SHN_UNDEF) {
        continue;
      }
      for (auto it = std::lower_bound(sorted.begin(), sorted.end(), sym.st_value);
           it != sorted.end() && *it < sym.st_value + sym.st_size; ++it) {
        name_at[static_cast<size_t>(it - sorted.begin())] = sym.st_name;
      }
    }
  }
  const Elf64_Shdr& strtab = sections[symtab->sh_link];
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (name_at[i] != 0 && name_at[i] < strtab.sh_size) {
      (*names)[i] = Demangle(readString(fd, strtab.sh_offset + name_at[i]));
    }
  }
  ::close(fd);
}

// One executable segment of a loaded file, as the walk finds it.
struct Segment {
  uint64_t start;
  uint64_t limit;
  uint64_t file_offset;
  uint64_t bias;
  size_t name_at;  // the file's name in PhdrWalk::names
  size_t name_size;
  bool main_program;
};

// The walk runs under the loader's lock, so it must not allocate: an allocation may be sampled,
// and the sample's stack capture may need libunwind's lock, which another thread can hold while
// it waits for the loader's. It fills room made before the walk and counts what it met, so that
// a walk that ran out of room is made again with more.
struct PhdrWalk {
  std::vector<Segment> segments;
  std::string names;
  size_t objects = 0;
  size_t segments_met = 0;
  size_t name_bytes_met = 0;

  bool Complete() const {
    return segments.size() == segments_met && names.size() == name_bytes_met;
  }
};

int onObject(dl_phdr_info* info, size_t /*size*/, void* data) {
  auto* walk = static_cast<PhdrWalk*>(data);
  const bool first = walk->objects++ == 0;
  const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  const size_t name_size = std::strlen(name);
  const bool main_program = first && name_size == 0;
  if (name_size == 0 && !main_program) {
    return 0;  // the kernel's vDSO has no file to read
  }
  bool counted_name = false;
  size_t name_at = 0;
  bool name_kept = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) {
      continue;
    }
    ++walk->segments_met;
    if (!counted_name) {
      counted_name = true;
      walk->name_bytes_met += name_size;
      if (walk->names.size() + name_size <= walk->names.capacity()) {
        name_at = walk->names.size();
        walk->names.append(name, name_size);  // within capacity: no allocation
        name_kept = true;
      }
    }
    if (name_kept && walk->segments.size() < walk->segments.capacity()) {
      walk->segments.push_back(Segment{info->dlpi_addr + ph.p_vaddr,
                                       info->dlpi_addr + ph.p_vaddr + ph.p_memsz, ph.p_offset,
                                       info->dlpi_addr, name_at, name_size, main_program});
    }
  }
  return 0;
}

// The running program's own image. The link stays valid when the file at the program's path is
// replaced (an upgrade while the agent runs): it leads to the file this process was started from.
constexpr const char* kSelfImage = "/proc/self/exe";

}  // namespace

std::string Demangle(const std::string& name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || readable == nullptr) {
    return name;
  }
  std::string out(readable);
  std::free(readable);  // NOLINT(cppcoreguidelines-no-malloc): the demangler's own buffer
  return out;
}

Symbolizer::Symbolizer() {
  PhdrWalk walk;
  walk.segments.reserve(64);
  walk.names.reserve(4096);
  // A SIGPROF handler that lands on this thread during the walk would capture a stack while the
  // loader's lock is held here; the profiler's signal waits until the walk is over instead.
  sigset_t prof_only;
  sigset_t saved;
  sigemptyset(&prof_only);
  sigaddset(&prof_only, SIGPROF);
  pthread_sigmask(SIG_BLOCK, &prof_only, &saved);
  for (int attempt = 0; attempt < 4; ++attempt) {
    dl_iterate_phdr(onObject, &walk);
    if (walk.Complete()) {
      break;
    }
    // The room was too small (more files than expected, or one loaded meanwhile): make room for
    // what the walk met, and some.
    const size_t segments = walk.segments_met + 16;
    const size_t name_bytes = walk.name_bytes_met + 1024;
    walk = PhdrWalk{};
    walk.segments.reserve(segments);
    walk.names.reserve(name_bytes);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);

  for (const Segment& seg : walk.segments) {
    Module m;
    m.start = seg.start;
    m.limit = seg.limit;
    m.file_offset = seg.file_offset;
    std::string file = walk.names.substr(seg.name_at, seg.name_size);
    if (seg.main_program) {
      file = kSelfImage;
      // Viewers show the program's real name, not the link that leads to it.
      char real[4096];
      const ssize_t n = ::readlink(kSelfImage, real, sizeof real - 1);
      m.path = n > 0 ? std::string(real, static_cast<size_t>(n)) : file;
    } else {
      m.path = file;
    }
    // The loader names the vDSO, which has no file, by a bare name; every file it read has a path.
    m.has_functions = file.starts_with('/');
    modules_.push_back(std::move(m));
    biases_.push_back(seg.bias);
    files_.push_back(std::move(file));
  }
}

std::vector<Symbolizer::Symbol> Symbolizer::LookupAll(
    const std::vector<uint64_t>& addresses) const {
  std::vector<Symbol> out(addresses.size());
  // Per file (several executable segments of one file share its table): the file-relative
  // addresses it holds, sorted, and where each goes in out.
  std::vector<bool> done(modules_.size(), false);
  for (size_t m = 0; m < modules_.size(); ++m) {
    if (done[m]) {
      continue;
    }
    std::vector<std::pair<uint64_t, size_t>> wanted;  // relative address, index in out
    for (size_t j = m; j < modules_.size(); ++j) {
      if (files_[j] != files_[m]) {
        continue;
      }
      done[j] = true;
      for (size_t i = 0; i < addresses.size(); ++i) {
        if (addresses[i] >= modules_[j].start && addresses[i] < modules_[j].limit) {
          out[i].module = static_cast<int>(j);
          wanted.emplace_back(addresses[i] - biases_[j], i);
        }
      }
    }
    if (wanted.empty()) {
      continue;
    }
    std::sort(wanted.begin(), wanted.end());
    std::vector<uint64_t> sorted;
    sorted.reserve(wanted.size());
    for (const auto& w : wanted) {
      sorted.push_back(w.first);
    }
    std::vector<std::string> names(sorted.size());
    nameFromFile(files_[m], sorted, &names);
    for (size_t k = 0; k < wanted.size(); ++k) {
      out[wanted[k].second].name = std::move(names[k]);
    }
  }
  return out;
}

}  // namespace qb::prof
