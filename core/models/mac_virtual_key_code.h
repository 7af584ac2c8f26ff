#pragma once

#include <cstdint>
#include <optional>

namespace tavrel {

// Lets a client with a hardware keyboard send the Mac's own virtual key codes.
namespace MacVirtualKeyCode {

// The Mac key code of a USB HID keyboard usage (page 0x07). `usage` is the bare usage number:
// a value with the page in its upper bits, or a usage the Mac has no key for, gives nothing.
std::optional<std::uint16_t> fromHIDUsage(std::uint32_t usage);

}  // namespace MacVirtualKeyCode
}  // namespace tavrel
