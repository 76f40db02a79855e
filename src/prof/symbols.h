#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qb::prof {

// Names code addresses of this process from the symbol tables of the files it runs: the
// program's own (.symtab, which the release build keeps) and, in dynamically linked builds, each
// shared library's. Made at the end of a pass and dropped with the profile, so the tables take
// memory only while a profile is being written. Lines are not known: no debug information is read.
class Symbolizer {
 public:
  // A loaded file's executable range, as profile viewers show a mapping.
  struct Module {
    uint64_t start = 0;  // first and one past the last address of its code
    uint64_t limit = 0;
    uint64_t file_offset = 0;
    std::string path;
  };
  struct Symbol {
    int module = -1;   // index into Modules(), -1 when no loaded file holds the address
    std::string name;  // demangled; empty when the address lies outside every known function
    uint64_t start = 0;  // the function's first address, 0 when unknown
  };

  Symbolizer();
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  const std::vector<Module>& Modules() const { return modules_; }
  Symbol Lookup(uint64_t address);

  struct Table;  // one file's function symbols

 private:
  std::vector<Module> modules_;
  std::vector<uint64_t> biases_;
  std::vector<std::unique_ptr<Table>> tables_;  // read on first use
};

// The readable form of a symbol name; names that are not mangled come back as they are.
std::string Demangle(const std::string& name);

}  // namespace qb::prof
