#include "host/services/symbolicator.h"

#include <cstdio>
#include <filesystem>

namespace tavrel {

Symbolicator::Symbolicator() : mainExecutable_(SymbolLookup::mainExecutable()) {}

Symbolicator::Symbol Symbolicator::symbol(std::uintptr_t address, bool isReturnAddress) {
  const std::uintptr_t key = isReturnAddress && address != 0 ? address - 1 : address;
  if (const auto found = cache_.find(key); found != cache_.end()) return found->second;
  Symbol symbol{"?", "", std::nullopt, 0};
  const SymbolLookup::Symbol looked = lookup_.lookup(key);
  if (looked.inImage) {
    symbol.path = looked.imagePath;
    symbol.image = std::filesystem::path(looked.imagePath).filename().string();
    if (symbol.image.empty()) symbol.image = "?";
    images_[looked.imageBase] = {symbol.image, symbol.path};
    symbol.start = looked.start;
    if (looked.name) symbol.name = SymbolLookup::demangle(*looked.name);
  }
  cache_.emplace(key, symbol);
  return symbol;
}

std::string Symbolicator::shortName(std::uintptr_t address, bool isReturnAddress) {
  const Symbol found = symbol(address, isReturnAddress);
  if (!found.name) return found.image;
  std::string name = *found.name;
  // "(anonymous namespace)" would end a C++ name at its own parenthesis.
  for (std::size_t at; (at = name.find("(anonymous namespace)::")) != std::string::npos;) name.erase(at, 23);
  if (const auto in = name.rfind(" in "); in != std::string::npos) name = name.substr(in + 4);
  if (const auto open = name.find('('); open != std::string::npos) name = name.substr(0, open);
  const auto first = name.find_first_not_of(" \t\n");
  const auto last = name.find_last_not_of(" \t\n");
  name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
  return name.substr(0, 60);
}

std::string Symbolicator::binaryImagesText() const {
  std::string text;
  char base[24];
  for (const auto& [address, image] : images_) {
    if (!text.empty()) text += "\n";
    std::snprintf(base, sizeof base, "0x%016lx", static_cast<unsigned long>(address));
    text += std::string(base) + "  " + image.first + "  " + SymbolLookup::buildID(address).value_or("?") + "  " +
            image.second;
  }
  return text + "\n";
}

}  // namespace tavrel
