#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/stall/symbol_lookup.h"

namespace tavrel {

// Names the addresses of one stall report: image, demangled function and start, each address
// looked up once, and the images met along the way for the report's list. Made afresh for each
// report, on the writer queue.
class Symbolicator {
 public:
  struct Symbol {
    std::string image;  // the file name
    std::string path;
    std::optional<std::string> name;
    std::uintptr_t start = 0;  // the symbol's address, else the image's base; 0 in no image
    bool operator==(const Symbol&) const = default;
  };

  Symbolicator();

  const std::optional<std::string>& mainExecutable() const { return mainExecutable_; }
  // A return address is looked up one byte back, so that a call ending its function still
  // names that function.
  Symbol symbol(std::uintptr_t address, bool isReturnAddress);
  // The function's name cut for the one-line log: no arguments, at most 60 characters; the
  // image's name without a function name.
  std::string shortName(std::uintptr_t address, bool isReturnAddress);
  // One line per image met, by load address: "0x%016lx  name  build-id  path".
  std::string binaryImagesText() const;

 private:
  SymbolLookup lookup_;
  std::optional<std::string> mainExecutable_;
  std::map<std::uintptr_t, Symbol> cache_;
  std::map<std::uintptr_t, std::pair<std::string, std::string>> images_;
};

}  // namespace tavrel
