#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/input/keyboard_layout_source.h"

namespace tavrel {

// Which key (and which of Shift and Option) produces each character on the current keyboard
// layout. Built once per layout (128 key codes by 4 modifier states) and cached until the
// layout's identifier changes.
class KeyboardLayoutMap {
 public:
  struct Key {
    std::uint16_t keyCode = 0;
    std::uint64_t flags = 0;
    bool operator==(const Key&) const = default;
  };
  using Table = std::unordered_map<char16_t, Key>;

  struct ModifierCombination {
    std::uint32_t state;
    std::uint64_t flags;
  };
  static constexpr ModifierCombination modifierCombinations[] = {
      {0x00, 0}, {0x02, 0x20000}, {0x08, 0x80000}, {0x0A, 0xA0000}};

  explicit KeyboardLayoutMap(std::shared_ptr<KeyboardLayoutSource> source);

  // The table of the current layout; the last one built when there is no current layout.
  Table table();
  static Table build(KeyboardLayoutSource& source);

 private:
  std::shared_ptr<KeyboardLayoutSource> source_;
  std::mutex lock_;
  std::optional<std::string> cachedSourceID_;
  bool hasCachedTable_ = false;
  Table cachedTable_;
};

}  // namespace tavrel
