#pragma once

#include <cstdint>
#include <optional>

#include "core/protocol/tavrel_message.h"

namespace tavrel {

// Decides, message by message, whether input for a desk may go out while the caller holds
// that desk's input back, and counts what it drops.
//
// A gesture stays whole: a press, scroll gesture (with its momentum) or pinch that begins
// while input is held is dropped from its beginning to its end, even if holding stops in
// between; one that began while input flowed goes through to its end, even if holding starts
// in between. Single events that arrive while input is held are dropped and counted by kind.
class StaleDeskInputGate {
 public:
  enum class Kind { tap, drag, scroll, pinch, swipe, move };

  struct Counts {
    std::int64_t taps = 0;
    std::int64_t drags = 0;
    std::int64_t scrolls = 0;
    std::int64_t pinches = 0;
    std::int64_t swipes = 0;
    std::int64_t moves = 0;
    // Moves are not gestures.
    std::int64_t gestures() const { return taps + drags + scrolls + pinches + swipes; }
    bool operator==(const Counts&) const = default;
  };

  StaleDeskInputGate() = default;

  // The message to send (the same one, or for a relative pointer message at times one that
  // only releases the Mac's own buttons), or nothing to drop it. Messages other than pointer,
  // relative pointer, scroll and gesture events pass unchanged.
  std::optional<TavrelMessage> admit(const TavrelMessage& message, bool holding);
  // For input the caller dropped by itself.
  void noteDropped(Kind kind);
  Counts takeCounts();
  // Gestures that began while input flowed cannot end on a new link; held ones and the
  // counts stay.
  void linkChanged();

  const Counts& counts() const { return counts_; }

  bool operator==(const StaleDeskInputGate&) const = default;

 private:
  std::optional<TavrelMessage> admitPointer(const msg::PointerEvent& event, const TavrelMessage& message, bool held);
  std::optional<TavrelMessage> admitScroll(const msg::ScrollEvent& event, const TavrelMessage& message, bool held);
  std::optional<TavrelMessage> admitRelative(const msg::PointerRelative& event, const TavrelMessage& message,
                                             bool held);
  std::optional<TavrelMessage> admitGesture(const msg::GestureEvent& event, const TavrelMessage& message, bool held);

  Counts counts_;
  // Gestures that began while input flowed ("mac") and while it was held ("held").
  bool macPress_ = false;
  std::uint8_t macButtons_ = 0;
  bool macScroll_ = false;
  bool macCoast_ = false;
  bool macPinch_ = false;
  bool heldPress_ = false;
  std::uint8_t heldButtons_ = 0;
  bool heldScroll_ = false;
  bool heldCoast_ = false;
  bool heldPinch_ = false;
  // A run of plain wheel steps dropped while held counts as one scroll.
  bool droppingWheel_ = false;
};

}  // namespace tavrel
