#include "prof/symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qb::prof {

struct Symbolizer::Table {
  struct Entry {
    uint64_t value;
    uint64_t size;
    uint32_t name;
  };
  bool read = false;
  std::vector<Entry> entries;  // functions, by address
  std::string strings;
};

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

// The function symbols of an ELF file: .symtab when the file has one, else .dynsym.
void readTable(const std::string& path, Symbolizer::Table* table) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  Elf64_Ehdr eh{};
  if (!readAt(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr)) {
    ::close(fd);
    return;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!readAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff)) {
    ::close(fd);
    return;
  }
  const Elf64_Shdr* symtab = nullptr;
  for (uint32_t want : {SHT_SYMTAB, SHT_DYNSYM}) {
    for (const Elf64_Shdr& s : sections) {
      if (s.sh_type == want && s.sh_link < sections.size()) {
        symtab = &s;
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
  const Elf64_Shdr& strtab = sections[symtab->sh_link];
  std::vector<Elf64_Sym> symbols(symtab->sh_size / sizeof(Elf64_Sym));
  table->strings.resize(strtab.sh_size);
  if (!readAt(fd, symbols.data(), symbols.size() * sizeof(Elf64_Sym), symtab->sh_offset) ||
      !readAt(fd, table->strings.data(), table->strings.size(), strtab.sh_offset)) {
    ::close(fd);
    table->strings.clear();
    return;
  }
  ::close(fd);
  for (const Elf64_Sym& s : symbols) {
    const int type = ELF64_ST_TYPE(s.st_info);
    if ((type == STT_FUNC || type == STT_GNU_IFUNC) && s.st_value != 0 && s.st_shndx != SHN_UNDEF &&
        s.st_name < table->strings.size()) {
      table->entries.push_back({s.st_value, s.st_size, s.st_name});
    }
  }
  std::sort(table->entries.begin(), table->entries.end(),
            [](const auto& a, const auto& b) { return a.value < b.value; });
}

struct PhdrWalk {
  std::vector<Symbolizer::Module>* modules;
  std::vector<uint64_t>* biases;
};

int onObject(dl_phdr_info* info, size_t /*size*/, void* data) {
  auto* walk = static_cast<PhdrWalk*>(data);
  std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  const bool main_program = walk->modules->empty() && path.empty();
  if (main_program) {
    path = "/proc/self/exe";
  }
  if (path.empty()) {
    return 0;  // the kernel's vDSO has no file to read
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
      Symbolizer::Module m;
      m.start = info->dlpi_addr + ph.p_vaddr;
      m.limit = m.start + ph.p_memsz;
      m.file_offset = ph.p_offset;
      m.path = path;
      if (main_program) {
        // Viewers show the program's real name, not the link that leads to it.
        char real[4096];
        ssize_t n = ::readlink("/proc/self/exe", real, sizeof real - 1);
        if (n > 0) {
          m.path.assign(real, static_cast<size_t>(n));
        }
      }
      walk->modules->push_back(std::move(m));
      walk->biases->push_back(info->dlpi_addr);
    }
  }
  return 0;
}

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
  PhdrWalk walk{&modules_, &biases_};
  dl_iterate_phdr(onObject, &walk);
  tables_.resize(modules_.size());
}

Symbolizer::~Symbolizer() = default;

Symbolizer::Symbol Symbolizer::Lookup(uint64_t address) {
  Symbol out;
  for (size_t i = 0; i < modules_.size(); ++i) {
    if (address < modules_[i].start || address >= modules_[i].limit) {
      continue;
    }
    out.module = static_cast<int>(i);
    // Several executable segments of one file share its table.
    size_t owner = i;
    for (size_t j = 0; j < i; ++j) {
      if (modules_[j].path == modules_[i].path) {
        owner = j;
        break;
      }
    }
    if (!tables_[owner]) {
      tables_[owner] = std::make_unique<Table>();
      readTable(modules_[owner].path, tables_[owner].get());
    }
    const Table& t = *tables_[owner];
    const uint64_t rel = address - biases_[i];
    auto it = std::upper_bound(t.entries.begin(), t.entries.end(), rel,
                               [](uint64_t a, const Table::Entry& e) { return a < e.value; });
    if (it == t.entries.begin()) {
      return out;
    }
    --it;
    // A symbol without a size covers up to the next one.
    if (it->size != 0 && rel >= it->value + it->size) {
      return out;
    }
    out.name = Demangle(std::string(t.strings.c_str() + it->name));
    out.start = it->value + biases_[i];
    return out;
  }
  return out;
}

}  // namespace qb::prof
