#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tavrel {

// A point in the global display space, in points (y grows downwards).
struct InputPoint {
  double x = 0;
  double y = 0;
  bool operator==(const InputPoint&) const = default;
};

// Mouse event types, numbered as the wire's and the host's tables number them.
enum class MouseEventType : std::uint8_t {
  leftDown = 1,
  leftUp = 2,
  rightDown = 3,
  rightUp = 4,
  moved = 5,
  leftDragged = 6,
  rightDragged = 7,
  otherDown = 25,
  otherUp = 26,
  otherDragged = 27,
};

// Modifier bits carried by injected events (the Mac's event flags, as clients send them).
namespace InputFlags {
inline constexpr std::uint64_t alphaShift = 0x10000;
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t numericPad = 0x200000;
inline constexpr std::uint64_t help = 0x400000;
inline constexpr std::uint64_t secondaryFn = 0x800000;
}  // namespace InputFlags

struct MouseEvent {
  MouseEventType type = MouseEventType::moved;
  InputPoint location;
  std::uint64_t flags = 0;
  std::int64_t clickState = 0;
  std::int64_t eventNumber = 0;
  std::optional<std::int64_t> buttonNumber;  // "other" buttons only
  std::optional<double> pressure;
  std::int64_t deltaX = 0;
  std::int64_t deltaY = 0;
  bool operator==(const MouseEvent&) const = default;
};

// One key event. `keyCode` is the Mac virtual key code of the wire. A Unicode event carries
// its text in `unicode` (key code 0) and types that text whatever the layout.
struct KeyEvent {
  std::uint16_t keyCode = 0;
  bool down = false;
  std::uint64_t flags = 0;
  bool autorepeat = false;
  std::u16string unicode;
  bool operator==(const KeyEvent&) const = default;
};

// A pixel scroll: wheel1 vertical (positive scrolls up), wheel2 horizontal (positive scrolls
// left). Phases use the values the Mac writes into its events (began 1, changed 2, ended 4,
// cancelled 8; momentum 1-3).
struct ScrollEvent {
  std::int32_t wheel1 = 0;
  std::int32_t wheel2 = 0;
  InputPoint location;
  std::uint64_t flags = 0;
  bool continuous = false;
  std::int64_t scrollPhase = 0;
  std::int64_t momentumPhase = 0;
  bool operator==(const ScrollEvent&) const = default;
};

// A media key (the Mac's system-defined key numbers: 0 sound up, 1 sound down, 7 mute,
// 16 play, 17 next, 18 previous, ...).
struct MediaKeyEvent {
  std::uint16_t key = 0;
  bool down = false;
  std::uint64_t modifiers = 0;
  bool operator==(const MediaKeyEvent&) const = default;
};

// Moves the cursor without an event (the Mac's warp).
struct CursorWarp {
  InputPoint location;
  bool operator==(const CursorWarp&) const = default;
};

using InputEvent = std::variant<MouseEvent, KeyEvent, ScrollEvent, MediaKeyEvent, CursorWarp>;

}  // namespace tavrel
