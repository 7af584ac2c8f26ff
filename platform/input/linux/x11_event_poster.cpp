#include "platform/input/linux/x11_event_poster.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cmath>
#include <cstring>
#include <string_view>

#include "platform/input/linux/x11_key_codes.h"
#include "platform/x11/x11_errors.h"
#include "platform/x11/x11_injection_devices.h"

namespace tavrel {
namespace {

unsigned buttonFor(const MouseEvent& event) {
  switch (event.type) {
    case MouseEventType::leftDown:
    case MouseEventType::leftUp:
      return 1;
    case MouseEventType::rightDown:
    case MouseEventType::rightUp:
      return 3;
    default:
      break;
  }
  switch (event.buttonNumber.value_or(2)) {
    case 3: return 8;  // back
    case 4: return 9;  // forward
    default: return 2;
  }
}

bool isPress(MouseEventType type) {
  return type == MouseEventType::leftDown || type == MouseEventType::rightDown || type == MouseEventType::otherDown;
}

bool isRelease(MouseEventType type) {
  return type == MouseEventType::leftUp || type == MouseEventType::rightUp || type == MouseEventType::otherUp;
}

}  // namespace

X11EventPoster::X11EventPoster(std::string displayName) : displayName_(std::move(displayName)) {}

X11EventPoster::~X11EventPoster() {
  if (display_) closeX11Display(display_);
}

bool X11EventPoster::openLocked() {
  if (tag_) return true;
  if (!display_) {
    display_ = openX11Display(displayName_.empty() ? nullptr : displayName_.c_str());
    if (!display_) return false;
  }
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display_, &eventBase, &errorBase, &major, &minor)) return false;
  int opcode = 0;
  if (!XQueryExtension(display_, "XInputExtension", &opcode, &eventBase, &errorBase)) return false;
  int xiMajor = 2, xiMinor = 0;
  if (XIQueryVersion(display_, &xiMajor, &xiMinor) != Success) return false;

  // Only the XTEST devices this connection posts through: another master's (a second seat,
  // a test's own device) are somebody else's input.
  InjectedEventTag tag;
  tag.sourceDeviceIds = x11InjectionDeviceIds(display_);
  if (tag.sourceDeviceIds.empty()) return false;

  // Keycodes with no symbols carry characters that no key of the layout produces.
  int minCode = 0, maxCode = 0;
  XDisplayKeycodes(display_, &minCode, &maxCode);
  int perCode = 0;
  KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
  if (map) {
    for (int code = maxCode; code >= minCode && spareKeycodes_.size() < 8; --code) {
      bool empty = true;
      for (int j = 0; j < perCode; ++j) empty = empty && map[(code - minCode) * perCode + j] == NoSymbol;
      if (empty) spareKeycodes_.push_back(static_cast<std::uint8_t>(code));
    }
    XFree(map);
  }
  tag_ = std::move(tag);
  return true;
}

std::expected<InjectedEventTag, InputPostError> X11EventPoster::source() {
  std::lock_guard lock(mutex_);
  if (!openLocked()) return std::unexpected(InputPostError::sourceUnavailable);
  return *tag_;
}

std::expected<void, InputPostError> X11EventPoster::post(const InputEvent& event) {
  std::lock_guard lock(mutex_);
  if (!openLocked()) return std::unexpected(InputPostError::sourceUnavailable);
  std::expected<void, InputPostError> result;
  if (auto* mouse = std::get_if<MouseEvent>(&event)) {
    result = postMouse(*mouse);
  } else if (auto* key = std::get_if<KeyEvent>(&event)) {
    result = postKey(*key);
  } else if (auto* scroll = std::get_if<ScrollEvent>(&event)) {
    result = postScroll(*scroll);
  } else if (auto* media = std::get_if<MediaKeyEvent>(&event)) {
    result = postMedia(*media);
  } else if (auto* warp = std::get_if<CursorWarp>(&event)) {
    moveTo(warp->location);
  }
  XFlush(display_);
  return result;
}

void X11EventPoster::moveTo(InputPoint location) {
  XTestFakeMotionEvent(display_, -1, static_cast<int>(std::lround(location.x)),
                       static_cast<int>(std::lround(location.y)), CurrentTime);
}

std::expected<void, InputPostError> X11EventPoster::postMouse(const MouseEvent& event) {
  if (!std::isfinite(event.location.x) || !std::isfinite(event.location.y)) {
    return std::unexpected(InputPostError::rejected);
  }
  moveTo(event.location);
  if (isPress(event.type) || isRelease(event.type)) {
    auto held = holdModifiers(event.flags);
    XTestFakeButtonEvent(display_, buttonFor(event), isPress(event.type), CurrentTime);
    releaseModifiers(held);
  }
  return {};
}

std::expected<void, InputPostError> X11EventPoster::postKey(const KeyEvent& event) {
  if (!event.unicode.empty()) {
    // The whole text is typed on the down; its up has nothing left to release.
    if (event.down) typeUnicode(event.unicode);
    return {};
  }
  auto code = X11KeyCodes::fromMacKeyCode(event.keyCode);
  if (!code) return std::unexpected(InputPostError::rejected);
  XTestFakeKeyEvent(display_, *code, event.down, CurrentTime);
  return {};
}

void X11EventPoster::typeKeysym(unsigned long keysym) {
  KeyCode existing = XKeysymToKeycode(display_, keysym);
  if (existing != 0 && keysym != XK_Return && keysym != XK_Tab) {
    // A plain keysym the map already has on its first level still types through its key.
    KeySym first = XkbKeycodeToKeysym(display_, existing, 0, 0);
    if (first == keysym) {
      XTestFakeKeyEvent(display_, existing, True, CurrentTime);
      XTestFakeKeyEvent(display_, existing, False, CurrentTime);
      return;
    }
  }
  if (keysym == XK_Return || keysym == XK_Tab) {
    if (existing != 0) {
      XTestFakeKeyEvent(display_, existing, True, CurrentTime);
      XTestFakeKeyEvent(display_, existing, False, CurrentTime);
    }
    return;
  }
  if (spareKeycodes_.empty()) return;
  // Spare keycodes are used in turn, so a client that reads the map a little late still
  // finds the symbol its key press was made with.
  const std::uint8_t code = spareKeycodes_[nextSpare_++ % spareKeycodes_.size()];
  KeySym symbols[2] = {keysym, keysym};
  XChangeKeyboardMapping(display_, code, 2, symbols, 1);
  XSync(display_, False);
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  XSync(display_, False);
}

void X11EventPoster::typeUnicode(const std::u16string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;  // one line break
    if (c == u'\r' || c == u'\n') {
      typeKeysym(XK_Return);
    } else if (c == u'\t') {
      typeKeysym(XK_Tab);
    } else if (c >= 0x20 && c != 0x7F && !(c >= 0xD800 && c <= 0xDFFF)) {
      typeKeysym(c < 0x100 ? static_cast<unsigned long>(c) : 0x1000000UL | c);
    }
  }
}

std::vector<std::uint8_t> X11EventPoster::holdModifiers(std::uint64_t flags) {
  std::vector<std::uint8_t> pressed;
  XkbStateRec state{};
  if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return pressed;
  struct Need {
    std::uint64_t flag;
    unsigned mask;
    std::uint16_t macKey;
  };
  static constexpr Need needs[] = {
      {InputFlags::shift, ShiftMask, 56},
      {InputFlags::control, ControlMask, 59},
      {InputFlags::command, ControlMask, 55},
      {InputFlags::option, Mod1Mask, 58},
  };
  unsigned held = state.mods;
  for (const auto& need : needs) {
    if ((flags & need.flag) == 0 || (held & need.mask) != 0) continue;
    if (auto code = X11KeyCodes::fromMacKeyCode(need.macKey)) {
      XTestFakeKeyEvent(display_, *code, True, CurrentTime);
      pressed.push_back(*code);
      held |= need.mask;
    }
  }
  return pressed;
}

void X11EventPoster::releaseModifiers(const std::vector<std::uint8_t>& keycodes) {
  for (auto it = keycodes.rbegin(); it != keycodes.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
}

void X11EventPoster::clickButton(unsigned button, int times) {
  for (int i = 0; i < times; ++i) {
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
  }
}

std::expected<void, InputPostError> X11EventPoster::postScroll(const ScrollEvent& event) {
  if (!std::isfinite(event.location.x) || !std::isfinite(event.location.y)) {
    return std::unexpected(InputPostError::rejected);
  }
  // Zoom steps (Command with a wheel step) are whole notches; pixels gather into clicks.
  const bool notches = !event.continuous && (event.flags & InputFlags::command) != 0;
  auto clicks = [&](Wheel& wheel, std::int32_t pixels) {
    if (notches) return static_cast<int>(pixels);
    const long long total = static_cast<long long>(wheel.residue) + pixels;
    const long long whole = total / pixelsPerWheelClick;
    wheel.residue = static_cast<int>(total - whole * pixelsPerWheelClick);
    return static_cast<int>(whole);
  };
  const int up = clicks(vertical_, event.wheel1);
  const int left = clicks(horizontal_, event.wheel2);
  if (event.scrollPhase == 4 || event.scrollPhase == 8) vertical_.residue = horizontal_.residue = 0;
  if (up == 0 && left == 0) return {};
  moveTo(event.location);
  auto held = holdModifiers(event.flags);
  if (up > 0) clickButton(4, up);
  if (up < 0) clickButton(5, -up);
  if (left > 0) clickButton(6, left);
  if (left < 0) clickButton(7, -left);
  releaseModifiers(held);
  return {};
}

std::expected<void, InputPostError> X11EventPoster::postMedia(const MediaKeyEvent& event) {
  auto keysym = X11KeyCodes::mediaKeysym(event.key);
  if (!keysym) return std::unexpected(InputPostError::rejected);
  KeyCode code = XKeysymToKeycode(display_, *keysym);
  if (code == 0) return std::unexpected(InputPostError::rejected);
  XTestFakeKeyEvent(display_, code, event.down, CurrentTime);
  return {};
}

std::optional<InputPoint> X11EventPoster::cursorLocation() {
  std::lock_guard lock(mutex_);
  if (!display_) {
    display_ = openX11Display(displayName_.empty() ? nullptr : displayName_.c_str());
    if (!display_) return std::nullopt;
  }
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned mask = 0;
  if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &winX, &winY, &mask)) {
    return std::nullopt;
  }
  return InputPoint{static_cast<double>(rootX), static_cast<double>(rootY)};
}

bool X11EventPoster::sync() {
  std::lock_guard lock(mutex_);
  if (!display_) return false;
  XSync(display_, False);
  return true;
}

}  // namespace tavrel
