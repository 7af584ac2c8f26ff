#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/models/wire_enum.h"

namespace tavrel {

// What a client asks the Mac to do with a window. It travels as its raw byte (the case
// position plus 1); 0 and bytes past the last case are no action, which the handler ignores.
enum class MacWindowAction : std::uint8_t {
  close = 1,
  minimize,
  zoom,
  toggleFullScreen,
  fill,
  center,
  left,
  right,
  top,
  bottom,
  topLeft,
  topRight,
  bottomLeft,
  bottomRight,
  leftAndRight,
  restore,
  hideApp,
  hideOthers,
  quitApp,
  moveToDisplay,
};

inline constexpr std::array<MacWindowAction, 20> allMacWindowActions{
    MacWindowAction::close,        MacWindowAction::minimize,    MacWindowAction::zoom,
    MacWindowAction::toggleFullScreen, MacWindowAction::fill,     MacWindowAction::center,
    MacWindowAction::left,         MacWindowAction::right,       MacWindowAction::top,
    MacWindowAction::bottom,       MacWindowAction::topLeft,     MacWindowAction::topRight,
    MacWindowAction::bottomLeft,   MacWindowAction::bottomRight, MacWindowAction::leftAndRight,
    MacWindowAction::restore,      MacWindowAction::hideApp,     MacWindowAction::hideOthers,
    MacWindowAction::quitApp,      MacWindowAction::moveToDisplay,
};

template <>
constexpr std::optional<MacWindowAction> fromRawValue<MacWindowAction>(std::uint8_t raw) {
  return wire_enum_detail::inRange<MacWindowAction>(raw, 1, 20);
}

// The action name of the app's Window menu item that arranges the window so; none for the
// actions that are not arrangements.
constexpr std::optional<std::string_view> windowMenuAction(MacWindowAction action) {
  switch (action) {
    case MacWindowAction::fill:
      return "_zoomFill:";
    case MacWindowAction::center:
      return "_zoomCenter:";
    case MacWindowAction::left:
      return "_zoomLeft:";
    case MacWindowAction::right:
      return "_zoomRight:";
    case MacWindowAction::top:
      return "_zoomTop:";
    case MacWindowAction::bottom:
      return "_zoomBottom:";
    case MacWindowAction::topLeft:
      return "_zoomTopLeft:";
    case MacWindowAction::topRight:
      return "_zoomTopRight:";
    case MacWindowAction::bottomLeft:
      return "_zoomBottomLeft:";
    case MacWindowAction::bottomRight:
      return "_zoomBottomRight:";
    case MacWindowAction::leftAndRight:
      return "_zoomLeftAndRight:";
    case MacWindowAction::restore:
      return "_zoomUntile:";
    default:
      return std::nullopt;
  }
}

}  // namespace tavrel
