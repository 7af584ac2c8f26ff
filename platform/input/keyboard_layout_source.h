#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrel {

// The keyboard layout currently in use, read key by key.
class KeyboardLayoutSource {
 public:
  // Modifier states of `translate`, as bits.
  static constexpr std::uint32_t shiftState = 0x02;
  static constexpr std::uint32_t optionState = 0x08;

  virtual ~KeyboardLayoutSource() = default;

  // False when there is no current layout at all.
  virtual bool hasCurrentLayout() = 0;
  // The current layout's identifier; nothing when it has none.
  virtual std::optional<std::string> currentSourceID() = 0;
  // False when the layout cannot be translated key by key (then everything is typed as
  // Unicode events).
  virtual bool hasKeyData() = 0;
  // The UTF-16 text that pressing `keyCode` (a Mac virtual key code) with `modifierState`
  // produces on the current layout; nothing for a dead key, a key the layout lacks or a
  // failed lookup.
  virtual std::optional<std::u16string> translate(std::uint16_t keyCode, std::uint32_t modifierState) = 0;
};

}  // namespace tavrel
