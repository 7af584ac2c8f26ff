// Arbitrary text as an application's key binding over the accessibility bus: refused, or a
// shortcut with exactly one of a character (one well-formed UTF-8 scalar) and a glyph, and
// modifiers of the four known bits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/accessibility/linux/atspi_key_binding.h"

namespace {

// One scalar in well-formed UTF-8, checked the long way.
bool oneScalar(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n == 1) return bytes[0] < 0x80;
  if (n == 2) return bytes[0] >= 0xc2 && bytes[0] <= 0xdf && (bytes[1] & 0xc0) == 0x80;
  if (n == 3) {
    if ((bytes[1] & 0xc0) != 0x80 || (bytes[2] & 0xc0) != 0x80) return false;
    if (bytes[0] == 0xe0) return bytes[1] >= 0xa0;
    if (bytes[0] == 0xed) return bytes[1] < 0xa0;
    return bytes[0] >= 0xe1 && bytes[0] <= 0xef;
  }
  if (n == 4) {
    if ((bytes[1] & 0xc0) != 0x80 || (bytes[2] & 0xc0) != 0x80 || (bytes[3] & 0xc0) != 0x80) return false;
    if (bytes[0] == 0xf0) return bytes[1] >= 0x90;
    if (bytes[0] == 0xf4) return bytes[1] < 0x90;
    return bytes[0] >= 0xf1 && bytes[0] <= 0xf3;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto shortcut = parseAtspiKeyBinding(text);
  if (!shortcut) return 0;
  if (shortcut->glyph.has_value() == !shortcut->character.empty()) std::abort();
  if (!shortcut->character.empty() && shortcut->character.size() > 1 && !oneScalar(shortcut->character)) std::abort();
  if (!shortcut->character.empty() && shortcut->character.size() == 1 &&
      static_cast<unsigned char>(shortcut->character[0]) >= 0x80) {
    std::abort();
  }
  if ((shortcut->modifiers & ~0x0f) != 0) std::abort();
  return 0;
}
