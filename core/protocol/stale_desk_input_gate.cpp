#include "core/protocol/stale_desk_input_gate.h"

#include <utility>

namespace tavrel {
namespace {

std::optional<TavrelMessage> pass(const TavrelMessage& message) { return message; }
constexpr std::nullopt_t drop = std::nullopt;

std::optional<TavrelMessage> passUnlessHeld(const TavrelMessage& message, bool held) {
  if (held) return drop;
  return message;
}

bool endsGesture(ScrollGesturePhase phase) {
  return phase == ScrollGesturePhase::ended || phase == ScrollGesturePhase::cancelled;
}

}  // namespace

std::optional<TavrelMessage> StaleDeskInputGate::admit(const TavrelMessage& message, bool holding) {
  if (const auto* event = message.getIf<msg::PointerEvent>()) return admitPointer(*event, message, holding);
  if (const auto* event = message.getIf<msg::ScrollEvent>()) return admitScroll(*event, message, holding);
  if (const auto* event = message.getIf<msg::PointerRelative>()) return admitRelative(*event, message, holding);
  if (const auto* event = message.getIf<msg::GestureEvent>()) return admitGesture(*event, message, holding);
  return message;
}

std::optional<TavrelMessage> StaleDeskInputGate::admitPointer(const msg::PointerEvent& event,
                                                              const TavrelMessage& message, bool held) {
  droppingWheel_ = false;
  switch (event.phase) {
    case PointerPhase::down:
      if (held) {
        heldPress_ = true;
        ++counts_.drags;
        return drop;
      }
      heldPress_ = false;
      macPress_ = true;
      return pass(message);
    case PointerPhase::up:
      if (heldPress_) {
        heldPress_ = false;
        return drop;
      }
      if (macPress_) {
        macPress_ = false;
        return pass(message);
      }
      return passUnlessHeld(message, held);
    case PointerPhase::drag:
      if (heldPress_) return drop;
      if (!held || macPress_) return pass(message);
      return drop;
    case PointerPhase::click:
    case PointerPhase::rightClick:
      if (!held) return pass(message);
      ++counts_.taps;
      return drop;
    case PointerPhase::move:
      if (!held) return pass(message);
      ++counts_.moves;
      return drop;
  }
  return passUnlessHeld(message, held);
}

std::optional<TavrelMessage> StaleDeskInputGate::admitScroll(const msg::ScrollEvent& event,
                                                             const TavrelMessage& message, bool held) {
  // Momentum belongs to the gesture that launched it.
  if (event.momentum != ScrollMomentumPhase::none) {
    droppingWheel_ = false;
    const bool coastEnds = event.momentum == ScrollMomentumPhase::ended;
    if (heldCoast_) {
      if (coastEnds) heldCoast_ = false;
      return drop;
    }
    if (macCoast_) {
      if (coastEnds) macCoast_ = false;
      return pass(message);
    }
    return passUnlessHeld(message, held);
  }

  if (endsGesture(event.phase)) {
    droppingWheel_ = false;
    const bool coasts = event.phase == ScrollGesturePhase::ended;
    if (heldScroll_) {
      heldScroll_ = false;
      heldCoast_ = coasts;
      return drop;
    }
    if (macScroll_) {
      macScroll_ = false;
      macCoast_ = coasts;
      return pass(message);
    }
    return passUnlessHeld(message, held);
  }

  if (event.phase == ScrollGesturePhase::began) {
    droppingWheel_ = false;
    heldCoast_ = false;
    macCoast_ = false;
    heldScroll_ = held;
    macScroll_ = !held;
    if (!held) return pass(message);
    ++counts_.scrolls;
    return drop;
  }

  // A changed step: inside a gesture, or a plain wheel step outside any.
  if (heldScroll_) return drop;
  if (macScroll_) return pass(message);
  if (!held) {
    droppingWheel_ = false;
    return pass(message);
  }
  if (!droppingWheel_) {
    droppingWheel_ = true;
    ++counts_.scrolls;
  }
  return drop;
}

std::optional<TavrelMessage> StaleDeskInputGate::admitRelative(const msg::PointerRelative& event,
                                                               const TavrelMessage& message, bool held) {
  droppingWheel_ = false;
  const std::uint8_t pressed = event.buttons;
  const std::uint8_t mac = macButtons_;
  const std::uint8_t heldBefore = heldButtons_;
  const auto newlyPressed = static_cast<std::uint8_t>(pressed & ~mac & ~heldBefore);
  const auto stillHeld = static_cast<std::uint8_t>(heldBefore & pressed);
  const auto releasedMac = static_cast<std::uint8_t>(mac & ~pressed);
  macButtons_ = mac & pressed;
  heldButtons_ = stillHeld;

  // Lets the Mac see its own buttons released, without motion and without the held ones.
  const auto releaseMacButtons = [&] {
    msg::PointerRelative rewritten = event;
    rewritten.deltaX = 0;
    rewritten.deltaY = 0;
    rewritten.buttons = mac & pressed;
    return std::optional<TavrelMessage>(TavrelMessage(rewritten));
  };

  if (held) {
    heldButtons_ = stillHeld | newlyPressed;
    if (newlyPressed != 0) ++counts_.taps;
    if (releasedMac != 0) return releaseMacButtons();
    if (newlyPressed != 0) return drop;
    if (!(event.deltaX == 0) || !(event.deltaY == 0)) ++counts_.moves;  // NaN counts as motion
    return drop;
  }
  if (heldBefore == 0) {
    macButtons_ = pressed;
    return pass(message);
  }
  // A button pressed while input was held is still down or is released now: its whole press
  // stays away from the Mac.
  heldButtons_ = stillHeld != 0 ? static_cast<std::uint8_t>(stillHeld | newlyPressed) : newlyPressed;
  if (releasedMac != 0) return releaseMacButtons();
  return drop;
}

std::optional<TavrelMessage> StaleDeskInputGate::admitGesture(const msg::GestureEvent& event,
                                                              const TavrelMessage& message, bool held) {
  droppingWheel_ = false;
  if (endsGesture(event.phase)) {
    if (heldPinch_) {
      heldPinch_ = false;
      return drop;
    }
    if (macPinch_) {
      macPinch_ = false;
      return pass(message);
    }
    return passUnlessHeld(message, held);
  }
  if (event.phase == ScrollGesturePhase::began) {
    heldPinch_ = held;
    macPinch_ = !held;
    if (!held) return pass(message);
    ++counts_.pinches;
    return drop;
  }
  if (heldPinch_) return drop;
  if (!held || macPinch_) return pass(message);
  return drop;
}

void StaleDeskInputGate::noteDropped(Kind kind) {
  droppingWheel_ = false;
  switch (kind) {
    case Kind::tap: ++counts_.taps; break;
    case Kind::drag: ++counts_.drags; break;
    case Kind::scroll: ++counts_.scrolls; break;
    case Kind::pinch: ++counts_.pinches; break;
    case Kind::swipe: ++counts_.swipes; break;
    case Kind::move: ++counts_.moves; break;
  }
}

StaleDeskInputGate::Counts StaleDeskInputGate::takeCounts() {
  return std::exchange(counts_, Counts{});
}

void StaleDeskInputGate::linkChanged() {
  macPress_ = false;
  macButtons_ = 0;
  macScroll_ = false;
  macCoast_ = false;
  macPinch_ = false;
}

}  // namespace tavrel
