#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/models/wire_enum.h"

namespace tavrel {

// What a client asks the Mac to do with an app. It travels as its raw byte (the case position
// plus 1); 0 and bytes past the last case are no action, which the handler ignores.
enum class MacAppAction : std::uint8_t { hide = 1, quit = 2, appWindows = 3 };

inline constexpr std::array<MacAppAction, 3> allMacAppActions{MacAppAction::hide, MacAppAction::quit,
                                                              MacAppAction::appWindows};

template <>
constexpr std::optional<MacAppAction> fromRawValue<MacAppAction>(std::uint8_t raw) {
  return wire_enum_detail::inRange<MacAppAction>(raw, 1, 3);
}

}  // namespace tavrel
