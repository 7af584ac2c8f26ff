#include "platform/portal/portal_event_poster.h"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>

#include "platform/input/linux/x11_key_codes.h"

namespace tavrel {

namespace {

using PortalSent = DesktopPortalSession::Sent;

// X keycodes are evdev codes plus this.
constexpr std::uint32_t kPortalXKeycodeOffset = 8;
constexpr std::uint32_t kPortalAxisVertical = 0;
constexpr std::uint32_t kPortalAxisHorizontal = 1;
// Smooth axis motion is in the desktop's scroll units: ten to a wheel step.
constexpr double kPortalAxisUnitsPerWheelStep = 10;

std::uint32_t portalButtonFor(const MouseEvent& event) {
  switch (event.type) {
    case MouseEventType::leftDown:
    case MouseEventType::leftUp:
      return BTN_LEFT;
    case MouseEventType::rightDown:
    case MouseEventType::rightUp:
      return BTN_RIGHT;
    default:
      break;
  }
  switch (event.buttonNumber.value_or(2)) {
    case 3: return BTN_SIDE;   // back
    case 4: return BTN_EXTRA;  // forward
    default: return BTN_MIDDLE;
  }
}

bool isPortalPress(MouseEventType type) {
  return type == MouseEventType::leftDown || type == MouseEventType::rightDown || type == MouseEventType::otherDown;
}

bool isPortalRelease(MouseEventType type) {
  return type == MouseEventType::leftUp || type == MouseEventType::rightUp || type == MouseEventType::otherUp;
}

bool portalFrameContains(const DisplayRect& frame, InputPoint point) {
  return point.x >= frame.x && point.x < frame.x + frame.width && point.y >= frame.y &&
         point.y < frame.y + frame.height;
}

double portalDistanceOutside(const DisplayRect& frame, InputPoint point) {
  const double dx = std::max({frame.x - point.x, 0.0, point.x - (frame.x + frame.width)});
  const double dy = std::max({frame.y - point.y, 0.0, point.y - (frame.y + frame.height)});
  return std::hypot(dx, dy);
}

}  // namespace

std::optional<std::vector<PortalStream>> PortalEventPoster::streamsLocked() {
  if (!session_->offersInput()) return std::nullopt;
  // Starting a session is the capture's business: input alone never puts a dialog in front of
  // the person.
  const auto now = session_->snapshot();
  if (now.state != DesktopPortalSession::State::started || !now.input) return std::nullopt;
  if (now.generation != generation_) {
    // The desktop let go of what the old session's devices held.
    generation_ = now.generation;
    heldKeys_.clear();
    heldButtons_.clear();
    vertical_ = {};
    horizontal_ = {};
  }
  streams_ = now.streams;
  return streams_;
}

std::expected<void, InputPostError> PortalEventPoster::sentLocked(PortalSent sent) {
  switch (sent) {
    case PortalSent::sent:
      return {};
    case PortalSent::refused:
      return std::unexpected(InputPostError::rejected);
    case PortalSent::gone:
      break;
  }
  return std::unexpected(InputPostError::sourceUnavailable);
}

std::expected<InjectedEventTag, InputPostError> PortalEventPoster::source() {
  std::lock_guard lock(mutex_);
  if (!streamsLocked()) return std::unexpected(InputPostError::sourceUnavailable);
  // The desktop's virtual devices are its own: no device ids to tell them by.
  return InjectedEventTag{};
}

std::expected<void, InputPostError> PortalEventPoster::post(const InputEvent& event) {
  std::lock_guard lock(mutex_);
  if (!streamsLocked()) return std::unexpected(InputPostError::sourceUnavailable);
  if (auto* mouse = std::get_if<MouseEvent>(&event)) return postMouse(*mouse);
  if (auto* keyEvent = std::get_if<KeyEvent>(&event)) return postKey(*keyEvent);
  if (auto* scroll = std::get_if<ScrollEvent>(&event)) return postScroll(*scroll);
  if (auto* media = std::get_if<MediaKeyEvent>(&event)) {
    auto keysym = X11KeyCodes::mediaKeysym(media->key);
    if (!keysym) return std::unexpected(InputPostError::rejected);
    return sentLocked(session_->keyboardKeysym(static_cast<std::int32_t>(*keysym), media->down));
  }
  if (auto* warp = std::get_if<CursorWarp>(&event)) return moveTo(warp->location);
  return {};
}

std::expected<void, InputPostError> PortalEventPoster::moveTo(InputPoint location) {
  if (!std::isfinite(location.x) || !std::isfinite(location.y) || streams_.empty()) {
    return std::unexpected(InputPostError::rejected);
  }
  const PortalStream* target = nullptr;
  for (const auto& stream : streams_) {
    if (portalFrameContains(stream.frame, location)) {
      target = &stream;
      break;
    }
  }
  if (!target) {
    target = &*std::min_element(streams_.begin(), streams_.end(), [&](const PortalStream& a, const PortalStream& b) {
      return portalDistanceOutside(a.frame, location) < portalDistanceOutside(b.frame, location);
    });
  }
  // The last whole point inside the display: beyond it the motion would address another one.
  const DisplayRect& frame = target->frame;
  const InputPoint clamped{std::clamp(location.x, frame.x, frame.x + std::max(frame.width - 1, 0.0)),
                           std::clamp(location.y, frame.y, frame.y + std::max(frame.height - 1, 0.0))};
  auto moved = sentLocked(session_->pointerMotionAbsolute(target->node, clamped.x - frame.x, clamped.y - frame.y));
  if (moved) cursor_ = clamped;
  return moved;
}

std::expected<void, InputPostError> PortalEventPoster::key(std::uint32_t evdevCode, bool down) {
  // The desktop repeats a held key itself; a second press or a stray release would only
  // unbalance its count of presses.
  if (down == heldKeys_.contains(evdevCode)) return {};
  auto sent = sentLocked(session_->keyboardKeycode(static_cast<std::int32_t>(evdevCode), down));
  if (sent) {
    if (down) heldKeys_.insert(evdevCode);
    else heldKeys_.erase(evdevCode);
  }
  return sent;
}

std::vector<std::uint32_t> PortalEventPoster::holdModifiers(std::uint64_t flags) {
  struct Need {
    std::uint64_t flag;
    std::uint32_t press;
    std::uint32_t other;  // the same modifier's other key, which counts as held too
  };
  // Command acts as Control on this desktop, as in the key table.
  static constexpr Need needs[] = {
      {InputFlags::shift, KEY_LEFTSHIFT, KEY_RIGHTSHIFT},
      {InputFlags::control, KEY_LEFTCTRL, KEY_RIGHTCTRL},
      {InputFlags::command, KEY_LEFTCTRL, KEY_RIGHTCTRL},
      {InputFlags::option, KEY_LEFTALT, KEY_RIGHTALT},
  };
  std::vector<std::uint32_t> pressed;
  for (const auto& need : needs) {
    if ((flags & need.flag) == 0 || heldKeys_.contains(need.press) || heldKeys_.contains(need.other)) continue;
    if (key(need.press, true)) pressed.push_back(need.press);
  }
  return pressed;
}

void PortalEventPoster::releaseModifiers(const std::vector<std::uint32_t>& codes) {
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) (void)key(*it, false);
}

std::expected<void, InputPostError> PortalEventPoster::postMouse(const MouseEvent& event) {
  if (auto moved = moveTo(event.location); !moved) return moved;
  const bool press = isPortalPress(event.type);
  if (!press && !isPortalRelease(event.type)) return {};
  const std::uint32_t button = portalButtonFor(event);
  if (press == heldButtons_.contains(button)) return {};
  auto held = holdModifiers(event.flags);
  auto sent = sentLocked(session_->pointerButton(static_cast<std::int32_t>(button), press));
  if (sent) {
    if (press) heldButtons_.insert(button);
    else heldButtons_.erase(button);
  }
  releaseModifiers(held);
  return sent;
}

std::expected<void, InputPostError> PortalEventPoster::postKey(const KeyEvent& event) {
  if (!event.unicode.empty()) {
    // The whole text is typed on the down; its up has nothing left to release.
    if (event.down) return typeText(event.unicode);
    return {};
  }
  auto code = X11KeyCodes::fromMacKeyCode(event.keyCode);
  if (!code) return std::unexpected(InputPostError::rejected);
  return key(*code - kPortalXKeycodeOffset, event.down);
}

std::expected<void, InputPostError> PortalEventPoster::typeText(const std::u16string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;  // one line break
    std::uint32_t keysym = XKB_KEY_NoSymbol;
    if (c == u'\r' || c == u'\n') {
      keysym = XKB_KEY_Return;
    } else if (c == u'\t') {
      keysym = XKB_KEY_Tab;
    } else if (c >= 0x20 && c != 0x7F && !(c >= 0xD800 && c <= 0xDFFF)) {
      keysym = xkb_utf32_to_keysym(c);
    }
    if (keysym == XKB_KEY_NoSymbol) continue;
    const auto symbol = static_cast<std::int32_t>(keysym);
    if (auto down = sentLocked(session_->keyboardKeysym(symbol, true)); !down) return down;
    if (auto up = sentLocked(session_->keyboardKeysym(symbol, false)); !up) return up;
  }
  return {};
}

std::expected<void, InputPostError> PortalEventPoster::postScroll(const ScrollEvent& event) {
  if (!std::isfinite(event.location.x) || !std::isfinite(event.location.y)) {
    return std::unexpected(InputPostError::rejected);
  }
  // The wheels count up and left; the desktop's axes count down and right.
  if (event.continuous) {
    const bool momentum = event.scrollPhase == 0 && event.momentumPhase != 0;
    const bool ends = event.scrollPhase == 4 || event.scrollPhase == 8 || (momentum && event.momentumPhase == 3);
    if (event.wheel1 == 0 && event.wheel2 == 0 && !ends) return {};
    if (!cursor_ || *cursor_ != event.location) {
      if (auto moved = moveTo(event.location); !moved) return moved;
    }
    auto held = holdModifiers(event.flags);
    constexpr double unitsPerPixel = kPortalAxisUnitsPerWheelStep / pixelsPerWheelStep;
    auto sent = sentLocked(
        session_->pointerAxis(-unitsPerPixel * event.wheel2, -unitsPerPixel * event.wheel1, ends));
    releaseModifiers(held);
    return sent;
  }

  // Zoom steps (Command with a wheel step) are whole steps; pixels gather into steps.
  const bool steps = (event.flags & InputFlags::command) != 0;
  auto gather = [&](Wheel& wheel, std::int32_t pixels) {
    if (steps) return static_cast<int>(pixels);
    const long long total = static_cast<long long>(wheel.residue) + pixels;
    const long long whole = total / pixelsPerWheelStep;
    wheel.residue = static_cast<int>(total - whole * pixelsPerWheelStep);
    return static_cast<int>(whole);
  };
  const int up = gather(vertical_, event.wheel1);
  const int left = gather(horizontal_, event.wheel2);
  if (event.scrollPhase == 4 || event.scrollPhase == 8) vertical_.residue = horizontal_.residue = 0;
  if (up == 0 && left == 0) return {};
  if (auto moved = moveTo(event.location); !moved) return moved;
  auto held = holdModifiers(event.flags);
  std::expected<void, InputPostError> sent;
  if (up != 0) sent = sentLocked(session_->pointerAxisDiscrete(kPortalAxisVertical, -up));
  if (sent && left != 0) sent = sentLocked(session_->pointerAxisDiscrete(kPortalAxisHorizontal, -left));
  releaseModifiers(held);
  return sent;
}

std::optional<InputPoint> PortalEventPoster::cursorLocation() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

bool PortalEventPoster::sync() { return session_->ping(); }

}  // namespace tavrel
