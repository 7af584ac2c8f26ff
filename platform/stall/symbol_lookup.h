#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrel {

// Turns code addresses of this process into image paths and function names: the dynamic
// loader's answer first, then the image file's own symbol table, which names the functions a
// program does not export. Images are read once per lookup object; not thread-safe.
class SymbolLookup {
 public:
  struct Symbol {
    bool inImage = false;
    std::string imagePath;
    std::uintptr_t imageBase = 0;
    std::optional<std::string> name;  // as linked (mangled)
    std::uintptr_t start = 0;         // the symbol's address, or the image's base without a name
    bool operator==(const Symbol&) const = default;
  };

  Symbol lookup(std::uintptr_t address);
  // The Itanium-ABI demangling of a "_Z" name; other names, and failures, unchanged.
  static std::string demangle(const std::string& name);
  // The GNU build identifier of the image loaded at `base`, as upper-case hex text.
  static std::optional<std::string> buildID(std::uintptr_t base);
  // This program's file.
  static std::optional<std::string> mainExecutable();

 private:
  struct FileSymbol {
    std::uintptr_t offset = 0;  // from the image's base
    std::uintptr_t size = 0;
    std::string name;
  };
  const std::vector<FileSymbol>& fileSymbols(const std::string& path);

  std::map<std::string, std::vector<FileSymbol>> files_;
};

}  // namespace tavrel
