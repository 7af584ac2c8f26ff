#pragma once

#include <cstdint>
#include <optional>

namespace tavrel::X11KeyCodes {

// The X keycode of a Mac virtual key code from the wire, for a server with the usual evdev
// keycodes (Linux input code + 8). Command and Control both become Control here, since this
// desktop's shortcuts (copy, paste, zoom) are made with Control; Option is Alt.
std::optional<std::uint8_t> fromMacKeyCode(std::uint16_t macKeyCode);

// The X keysym of a media key (the Mac's system-defined key numbers); nothing for keys this
// desktop has no counterpart for.
std::optional<unsigned long> mediaKeysym(std::uint16_t macMediaKey);

}  // namespace tavrel::X11KeyCodes
