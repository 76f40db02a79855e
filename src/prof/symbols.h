#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qb::prof {

// Names code addresses of this process from the symbol tables of the files it runs: the
// program's own (.symtab, which the release build keeps) and, in dynamically linked builds, each
// shared library's. Used at the end of a pass: the tables are streamed from the files in small
// pieces and only the names of the functions asked for are read, so naming a profile takes
// little memory and none stays behind. Lines are not known: no debug information is read.
class Symbolizer {
 public:
  // A loaded file's executable range, as profile viewers show a mapping.
  struct Module {
    uint64_t start = 0;  // first and one past the last address of its code
    uint64_t limit = 0;
    uint64_t file_offset = 0;
    std::string path;
    bool has_functions = false;  // its names come from a file; the vDSO's do not
  };
  struct Symbol {
    int module = -1;   // index into Modules(), -1 when no loaded file holds the address
    std::string name;  // demangled; empty when the address lies outside every known function
  };

  Symbolizer();

  const std::vector<Module>& Modules() const { return modules_; }
  // The symbol of each address, in the order given.
  std::vector<Symbol> LookupAll(const std::vector<uint64_t>& addresses) const;

 private:
  std::vector<Module> modules_;
  std::vector<uint64_t> biases_;
  std::vector<std::string> files_;  // the file to read each module's names from
};

// The readable form of a symbol name; names that are not mangled come back as they are.
std::string Demangle(const std::string& name);

}  // namespace qb::prof
