#pragma once

// A client's input (pointer, keys, scrolling, gestures, pasted and typed text) and the small
// cursor and text-focus messages that go back.

#include <cstdint>
#include <string>

#include "base/byte_buffer.h"
#include "core/models/tavrel_message_enums.h"
#include "core/protocol/tavrel_message_type.h"

namespace tavrel::msg {

struct PointerEvent {
  static constexpr auto kType = TavrelMessageType::pointerEvent;
  PointerPhase phase = PointerPhase::move;
  double x = 0;
  double y = 0;
  std::uint32_t sequence = 0;  // 0: none
  bool operator==(const PointerEvent&) const = default;
};

struct PasteText {
  static constexpr auto kType = TavrelMessageType::pasteText;
  std::string text;
  bool operator==(const PasteText&) const = default;
};

struct TypeText {
  static constexpr auto kType = TavrelMessageType::typeText;
  std::string text;
  bool operator==(const TypeText&) const = default;
};

struct PasteImage {
  static constexpr auto kType = TavrelMessageType::pasteImage;
  Bytes image;
  bool operator==(const PasteImage&) const = default;
};

struct KeyEvent {
  static constexpr auto kType = TavrelMessageType::keyEvent;
  TavrelKey key = TavrelKey::space;
  bool operator==(const KeyEvent&) const = default;
};

struct ScrollEvent {
  static constexpr auto kType = TavrelMessageType::scrollEvent;
  double deltaX = 0;
  double deltaY = 0;
  double x = 0;
  double y = 0;
  ScrollGesturePhase phase = ScrollGesturePhase::changed;
  ScrollMomentumPhase momentum = ScrollMomentumPhase::none;
  bool precise = false;
  std::uint32_t clientMillis = 0;
  bool operator==(const ScrollEvent&) const = default;
};

struct HidKeyEvent {
  static constexpr auto kType = TavrelMessageType::hidKeyEvent;
  bool isDown = false;
  std::uint16_t keyCode = 0;
  std::uint64_t modifiers = 0;
  bool operator==(const HidKeyEvent&) const = default;
};

struct PointerRelative {
  static constexpr auto kType = TavrelMessageType::pointerRelative;
  double deltaX = 0;
  double deltaY = 0;
  std::uint8_t buttons = 0;
  std::uint8_t clickCount = 0;
  double pressure = 0;         // 0 to 1; one byte on the wire
  std::uint32_t sequence = 0;  // 0: none
  bool operator==(const PointerRelative&) const = default;
};

struct GestureEvent {
  static constexpr auto kType = TavrelMessageType::gestureEvent;
  GestureKind kind = GestureKind::magnify;
  double magnitude = 0;
  ScrollGesturePhase phase = ScrollGesturePhase::changed;
  bool operator==(const GestureEvent&) const = default;
};

struct MediaKeyEvent {
  static constexpr auto kType = TavrelMessageType::mediaKeyEvent;
  std::uint16_t key = 0;
  bool isDown = false;
  std::uint64_t modifiers = 0;
  bool operator==(const MediaKeyEvent&) const = default;
};

struct TextInputFocus {
  static constexpr auto kType = TavrelMessageType::textInputFocus;
  bool focused = false;
  bool operator==(const TextInputFocus&) const = default;
};

struct SetLocalCursor {
  static constexpr auto kType = TavrelMessageType::setLocalCursor;
  bool enabled = false;
  bool operator==(const SetLocalCursor&) const = default;
};

struct LocalCursorState {
  static constexpr auto kType = TavrelMessageType::localCursorState;
  bool drawLocally = false;
  bool visible = true;
  bool operator==(const LocalCursorState&) const = default;
};

struct CursorPosition {
  static constexpr auto kType = TavrelMessageType::cursorPosition;
  double x = 0;
  double y = 0;
  std::uint32_t ackSequence = 0;
  bool operator==(const CursorPosition&) const = default;
};

}  // namespace tavrel::msg
