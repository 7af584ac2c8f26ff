#include "platform/input/linux/mutter_event_poster.h"

#include <linux/input-event-codes.h>
#include <systemd/sd-bus.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <limits>

#include "platform/dbus/bus_connection.h"
#include "platform/input/linux/x11_key_codes.h"

namespace tavrel {
namespace {

constexpr const char* kMutterRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kMutterRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kMutterRemoteSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kMutterScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kMutterScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kMutterCastSession = "org.gnome.Mutter.ScreenCast.Session";

// X keycodes are evdev codes plus this.
constexpr std::uint32_t kXKeycodeOffset = 8;

// NotifyPointerAxis flags and NotifyPointerAxisDiscrete axes, as the compositor defines them.
constexpr std::uint32_t kAxisFinish = 1u << 0;
constexpr std::uint32_t kAxisSourceFinger = 1u << 2;
constexpr std::uint32_t kAxisSourceContinuous = 1u << 3;
constexpr std::uint32_t kAxisVertical = 0;
// The compositor counts this many smooth axis units per wheel step.
constexpr double kAxisUnitsPerWheelStep = 10;
constexpr std::uint32_t kAxisHorizontal = 1;

std::uint32_t mutterButtonFor(const MouseEvent& event) {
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

bool isMutterPress(MouseEventType type) {
  return type == MouseEventType::leftDown || type == MouseEventType::rightDown || type == MouseEventType::otherDown;
}

bool isMutterRelease(MouseEventType type) {
  return type == MouseEventType::leftUp || type == MouseEventType::rightUp || type == MouseEventType::otherUp;
}

// The pixels of a display's stream per point of the global space: the stream carries the
// monitor's pixels, the registry's frame is in points.
double streamPixelsPerPoint(const DisplayRecord& record) {
  if (record.modePixels.width > 0 && record.frame.width > 0) {
    const double longest = std::max(record.modePixels.width, record.modePixels.height);
    return longest / std::max(record.frame.width, record.frame.height);
  }
  return record.scale > 0 ? record.scale : 1.0;
}

double distanceOutside(const DisplayRect& frame, InputPoint point) {
  const double dx = std::max({frame.x - point.x, 0.0, point.x - (frame.x + frame.width)});
  const double dy = std::max({frame.y - point.y, 0.0, point.y - (frame.y + frame.height)});
  return std::hypot(dx, dy);
}

bool contains(const DisplayRect& frame, InputPoint point) {
  return point.x >= frame.x && point.x < frame.x + frame.width && point.y >= frame.y &&
         point.y < frame.y + frame.height;
}

// The session of a remote-desktop or cast call is gone (the compositor ended, closed the
// session, or the bus went away), as opposed to the compositor refusing this one call.
bool mutterIsGone(int result, const sd_bus_error& error) {
  if (sd_bus_error_is_set(&error)) {
    return sd_bus_error_has_names(&error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER,
                                  SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_DISCONNECTED, SD_BUS_ERROR_TIMEOUT,
                                  SD_BUS_ERROR_UNKNOWN_OBJECT, SD_BUS_ERROR_UNKNOWN_INTERFACE,
                                  SD_BUS_ERROR_UNKNOWN_METHOD);
  }
  return result == -ENOTCONN || result == -ECONNRESET || result == -ETIMEDOUT || result == -EPIPE ||
         result == -ESHUTDOWN || result == -EHOSTUNREACH;
}

// A session's Closed signal: `closed` is the poster's flag.
int noteMutterSessionClosed(sd_bus_message* message, void* closed, sd_bus_error*) {
  const char* owner =
      sd_bus_message_is_signal(message, kMutterCastSession, "Closed") > 0 ? kMutterScreenCast : kMutterRemoteDesktop;
  if (isFromOwner(sd_bus_message_get_bus(message), message, owner)) *static_cast<bool*>(closed) = true;
  return 0;
}

}  // namespace

std::unique_ptr<MutterEventPoster> MutterEventPoster::open(DisplayRegistry& displays, const std::string& busAddress) {
  sd_bus* bus = openBus(BusKind::session, busAddress);
  if (!bus) return nullptr;
  sd_bus_message* ping = nullptr;
  sd_bus_message* reply = nullptr;
  bool answers = false;
  if (sd_bus_message_new_method_call(bus, &ping, kMutterRemoteDesktop, kMutterRemoteDesktopPath,
                                     "org.freedesktop.DBus.Peer", "Ping") >= 0) {
    // A compositor that is not running is not started for us.
    sd_bus_message_set_auto_start(ping, 0);
    answers = sd_bus_call(bus, ping, 0, nullptr, &reply) >= 0;
  }
  sd_bus_message_unref(reply);
  sd_bus_message_unref(ping);
  if (!answers) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return std::unique_ptr<MutterEventPoster>(new MutterEventPoster(displays, busAddress, bus));
}

MutterEventPoster::MutterEventPoster(DisplayRegistry& displays, std::string busAddress, sd_bus* bus)
    : displays_(displays), busAddress_(std::move(busAddress)), bus_(bus) {}

MutterEventPoster::~MutterEventPoster() {
  std::lock_guard lock(mutex_);
  dropSessionLocked(bus_ && sd_bus_is_open(bus_) > 0);
  if (bus_) sd_bus_flush_close_unref(bus_);
}

std::expected<sd_bus_message*, MutterEventPoster::CallFailure> MutterEventPoster::callLocked(sd_bus_message* call) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int result = sd_bus_call(bus_, call, 0, &error, &reply);
  sd_bus_message_unref(call);
  if (result >= 0) return reply;
  const bool gone = mutterIsGone(result, error);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return std::unexpected(gone ? CallFailure::gone : CallFailure::refused);
}

bool MutterEventPoster::startSessionLocked(const std::vector<DisplayRecord>& displays) {
  auto callForPath = [this](sd_bus_message* call) -> std::expected<std::string, CallFailure> {
    auto reply = callLocked(call);
    if (!reply) return std::unexpected(reply.error());
    const char* path = nullptr;
    std::expected<std::string, CallFailure> out = std::unexpected(CallFailure::refused);
    if (sd_bus_message_read(*reply, "o", &path) >= 0 && path) out = path;
    sd_bus_message_unref(*reply);
    return out;
  };
  auto newCall = [this](const char* destination, const char* path, const char* interface, const char* member) {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus_, &call, destination, path, interface, member) < 0) return call;
    sd_bus_message_set_auto_start(call, 0);
    return call;
  };

  sd_bus_message* call = newCall(kMutterRemoteDesktop, kMutterRemoteDesktopPath, kMutterRemoteDesktop, "CreateSession");
  if (!call) return false;
  auto remotePath = callForPath(call);
  if (!remotePath) return false;
  // From here on the session exists: a failure stops it.
  session_ = Session{.remotePath = *remotePath};
  auto fail = [this] {
    dropSessionLocked(true);
    return false;
  };
  if (sd_bus_match_signal(bus_, &session_->remoteClosed, nullptr, session_->remotePath.c_str(), kMutterRemoteSession,
                          "Closed", noteMutterSessionClosed, &closed_) < 0) {
    return fail();
  }
  auto sessionId = readStringProperty(bus_, kMutterRemoteDesktop, session_->remotePath.c_str(), kMutterRemoteSession,
                                      "SessionId");
  if (!sessionId) return fail();

  call = newCall(kMutterScreenCast, kMutterScreenCastPath, kMutterScreenCast, "CreateSession");
  if (!call) return fail();
  if (sd_bus_message_append(call, "a{sv}", 1, "remote-desktop-session-id", "s", sessionId->c_str()) < 0) {
    sd_bus_message_unref(call);
    return fail();
  }
  auto castPath = callForPath(call);
  if (!castPath) return fail();
  session_->castPath = *castPath;
  if (sd_bus_match_signal(bus_, &session_->castClosed, nullptr, session_->castPath.c_str(), kMutterCastSession,
                          "Closed", noteMutterSessionClosed, &closed_) < 0) {
    return fail();
  }

  if (!updateStreamsLocked(displays)) return fail();

  call = newCall(kMutterRemoteDesktop, session_->remotePath.c_str(), kMutterRemoteSession, "Start");
  if (!call) return fail();
  auto started = callLocked(call);
  if (!started) return fail();
  sd_bus_message_unref(*started);
  // The first key of a new session's keyboard can be lost while the windows take up the
  // seat's new keyboard (seen with version 43 and GTK 3 on a seat with no keyboard of its
  // own); a Shift tap, which types nothing, goes first. Likewise the seat's new pointer is over
  // no window until the compositor has handled a motion of it: a press that comes with the
  // first motion finds no window and is lost (its release arrives). A motion of nothing, which
  // leaves the pointer where it is, gives the pointer its window now; the session is made as a
  // viewer is cleared, well before that viewer's first click.
  if (!notify("NotifyKeyboardKeycode", "ub", static_cast<std::uint32_t>(KEY_LEFTSHIFT), 1) ||
      !notify("NotifyKeyboardKeycode", "ub", static_cast<std::uint32_t>(KEY_LEFTSHIFT), 0) ||
      !notify("NotifyPointerMotionRelative", "dd", 0.0, 0.0)) {
    return session_ ? fail() : false;
  }
  return true;
}

bool MutterEventPoster::updateStreamsLocked(const std::vector<DisplayRecord>& displays) {
  std::vector<Stream> streams;
  for (const auto& record : displays) {
    const double pixelsPerPoint = streamPixelsPerPoint(record);
    // A display that only moved or changed its scale keeps its stream: the compositor places
    // stream coordinates by the monitor's layout as it is when the motion arrives.
    auto kept = std::find_if(session_->streams.begin(), session_->streams.end(),
                             [&](const Stream& stream) { return stream.connector == record.name; });
    if (kept != session_->streams.end()) {
      streams.push_back(Stream{record.name, record.frame, pixelsPerPoint, kept->path});
      continue;
    }
    // The streams only give absolute motion an address; the pointer is not drawn into them.
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus_, &call, kMutterScreenCast, session_->castPath.c_str(), kMutterCastSession,
                                       "RecordMonitor") < 0) {
      return false;
    }
    if (sd_bus_message_append(call, "sa{sv}", record.name.c_str(), 1, "cursor-mode", "u", 0u) < 0) {
      sd_bus_message_unref(call);
      return false;
    }
    auto reply = callLocked(call);
    if (!reply) {
      if (reply.error() == CallFailure::gone) return false;
      // A display the compositor does not know by that name (asleep, just gone) gets none.
      continue;
    }
    const char* path = nullptr;
    if (sd_bus_message_read(*reply, "o", &path) >= 0 && path) {
      streams.push_back(Stream{record.name, record.frame, pixelsPerPoint, path});
    }
    sd_bus_message_unref(*reply);
  }
  session_->streams = std::move(streams);
  session_->displays = displays;
  return true;
}

void MutterEventPoster::dropSessionLocked(bool stop) {
  if (!session_) return;
  if (session_->remoteClosed) sd_bus_slot_unref(session_->remoteClosed);
  if (session_->castClosed) sd_bus_slot_unref(session_->castClosed);
  if (stop && bus_) {
    // Stopping the remote-desktop session stops the cast session linked to it.
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus_, &call, kMutterRemoteDesktop, session_->remotePath.c_str(),
                                       kMutterRemoteSession, "Stop") >= 0) {
      sd_bus_error error = SD_BUS_ERROR_NULL;
      sd_bus_message* reply = nullptr;
      sd_bus_call(bus_, call, 0, &error, &reply);
      sd_bus_error_free(&error);
      sd_bus_message_unref(reply);
      sd_bus_message_unref(call);
    }
  }
  session_.reset();
  closed_ = false;
  // The compositor releases what its virtual devices held when the session ends.
  heldKeys_.clear();
  heldButtons_.clear();
  vertical_ = {};
  horizontal_ = {};
}

bool MutterEventPoster::ensureSessionLocked() {
  if (bus_ && sd_bus_is_open(bus_) <= 0) {
    dropSessionLocked(false);
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }
  if (!bus_) {
    bus_ = openBus(BusKind::session, busAddress_);
    if (!bus_) return false;
  }
  // Delivers a Closed signal that arrived since the last call.
  processBus(bus_);
  if (closed_) dropSessionLocked(false);
  auto displays = displays_.displays();
  // A monitor that goes away ends the session on the compositor's side (Closed); the rest of
  // a change is new streams and new frames for the session as it is.
  if (session_ && session_->displays != displays && !updateStreamsLocked(displays)) dropSessionLocked(true);
  return session_ || startSessionLocked(displays);
}

std::expected<InjectedEventTag, InputPostError> MutterEventPoster::source() {
  std::lock_guard lock(mutex_);
  if (!ensureSessionLocked()) return std::unexpected(InputPostError::sourceUnavailable);
  // No source device ids: the compositor's virtual devices are its own, not seen by clients
  // as XInput devices (an X client of the session sees its X bridge's devices instead).
  return InjectedEventTag{};
}

std::expected<void, InputPostError> MutterEventPoster::notify(const char* member, const char* signature, ...) {
  if (!session_) return std::unexpected(InputPostError::sourceUnavailable);
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(bus_, &call, kMutterRemoteDesktop, session_->remotePath.c_str(),
                                     kMutterRemoteSession, member) < 0) {
    return std::unexpected(InputPostError::rejected);
  }
  sd_bus_message_set_auto_start(call, 0);
  va_list arguments;
  va_start(arguments, signature);
  const int appended = sd_bus_message_appendv(call, signature, arguments);
  va_end(arguments);
  if (appended < 0) {
    sd_bus_message_unref(call);
    return std::unexpected(InputPostError::rejected);
  }
  auto reply = callLocked(call);
  if (!reply) {
    if (reply.error() == CallFailure::refused) return std::unexpected(InputPostError::rejected);
    dropSessionLocked(false);
    return std::unexpected(InputPostError::sourceUnavailable);
  }
  sd_bus_message_unref(*reply);
  injections_->note();
  return {};
}

std::expected<void, InputPostError> MutterEventPoster::post(const InputEvent& event) {
  std::lock_guard lock(mutex_);
  if (!ensureSessionLocked()) return std::unexpected(InputPostError::sourceUnavailable);
  if (auto* mouse = std::get_if<MouseEvent>(&event)) return postMouse(*mouse);
  if (auto* keyEvent = std::get_if<KeyEvent>(&event)) return postKey(*keyEvent);
  if (auto* scroll = std::get_if<ScrollEvent>(&event)) return postScroll(*scroll);
  if (auto* media = std::get_if<MediaKeyEvent>(&event)) return postMedia(*media);
  if (auto* warp = std::get_if<CursorWarp>(&event)) return moveTo(warp->location);
  return {};
}

std::expected<void, InputPostError> MutterEventPoster::moveTo(InputPoint location) {
  if (!std::isfinite(location.x) || !std::isfinite(location.y)) return std::unexpected(InputPostError::rejected);
  const auto& streams = session_->streams;
  if (streams.empty()) return std::unexpected(InputPostError::rejected);
  const Stream* target = nullptr;
  for (const auto& stream : streams) {
    if (contains(stream.frame, location)) {
      target = &stream;
      break;
    }
  }
  if (!target) {
    target = &*std::min_element(streams.begin(), streams.end(), [&](const Stream& a, const Stream& b) {
      return distanceOutside(a.frame, location) < distanceOutside(b.frame, location);
    });
  }
  // The last whole point inside the display: beyond it the motion would address another one.
  const DisplayRect& frame = target->frame;
  const InputPoint clamped{std::clamp(location.x, frame.x, frame.x + std::max(frame.width - 1, 0.0)),
                           std::clamp(location.y, frame.y, frame.y + std::max(frame.height - 1, 0.0))};
  auto moved = notify("NotifyPointerMotionAbsolute", "sdd", target->path.c_str(),
                      (clamped.x - frame.x) * target->pixelsPerPoint, (clamped.y - frame.y) * target->pixelsPerPoint);
  if (moved) cursor_ = clamped;
  return moved;
}

std::expected<void, InputPostError> MutterEventPoster::key(std::uint32_t evdevCode, bool down) {
  // The compositor repeats a held key itself; a second press or a stray release would only
  // unbalance its count of presses.
  if (down == heldKeys_.contains(evdevCode)) return {};
  auto sent = notify("NotifyKeyboardKeycode", "ub", evdevCode, static_cast<int>(down));
  if (sent) {
    if (down) heldKeys_.insert(evdevCode);
    else heldKeys_.erase(evdevCode);
  }
  return sent;
}

std::vector<std::uint32_t> MutterEventPoster::holdModifiers(std::uint64_t flags) {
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

void MutterEventPoster::releaseModifiers(const std::vector<std::uint32_t>& codes) {
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) (void)key(*it, false);
}

std::expected<void, InputPostError> MutterEventPoster::postMouse(const MouseEvent& event) {
  if (auto moved = moveTo(event.location); !moved) return moved;
  const bool press = isMutterPress(event.type);
  if (!press && !isMutterRelease(event.type)) return {};
  const std::uint32_t button = mutterButtonFor(event);
  if (press == heldButtons_.contains(button)) return {};
  auto held = holdModifiers(event.flags);
  auto sent = notify("NotifyPointerButton", "ib", static_cast<int>(button), static_cast<int>(press));
  if (sent) {
    if (press) heldButtons_.insert(button);
    else heldButtons_.erase(button);
  }
  releaseModifiers(held);
  return sent;
}

std::expected<void, InputPostError> MutterEventPoster::postKey(const KeyEvent& event) {
  if (!event.unicode.empty()) {
    // The whole text is typed on the down; its up has nothing left to release.
    if (event.down) return typeText(event.unicode);
    return {};
  }
  auto code = X11KeyCodes::fromMacKeyCode(event.keyCode);
  if (!code) return std::unexpected(InputPostError::rejected);
  return key(*code - kXKeycodeOffset, event.down);
}

std::expected<void, InputPostError> MutterEventPoster::typeKeysym(std::uint32_t keysym) {
  if (auto down = notify("NotifyKeyboardKeysym", "ub", keysym, 1); !down) return down;
  return notify("NotifyKeyboardKeysym", "ub", keysym, 0);
}

std::expected<void, InputPostError> MutterEventPoster::typeText(const std::u16string& text) {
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
      // The layout's own keysym for the character (a legacy one where the layout has it).
      keysym = xkb_utf32_to_keysym(c);
    }
    if (keysym == XKB_KEY_NoSymbol) continue;
    if (auto typed = typeKeysym(keysym); !typed) return typed;
  }
  return {};
}

std::expected<void, InputPostError> MutterEventPoster::postScroll(const ScrollEvent& event) {
  if (!std::isfinite(event.location.x) || !std::isfinite(event.location.y)) {
    return std::unexpected(InputPostError::rejected);
  }
  // The wheels count up and left; the compositor's axes count down and right.
  if (event.continuous) {
    const bool momentum = event.scrollPhase == 0 && event.momentumPhase != 0;
    const bool ends = event.scrollPhase == 4 || event.scrollPhase == 8 || (momentum && event.momentumPhase == 3);
    if (event.wheel1 == 0 && event.wheel2 == 0 && !ends) return {};
    if (!cursor_ || *cursor_ != event.location) {
      if (auto moved = moveTo(event.location); !moved) return moved;
    }
    const std::uint32_t flags = (momentum ? kAxisSourceContinuous : kAxisSourceFinger) | (ends ? kAxisFinish : 0u);
    auto held = holdModifiers(event.flags);
    // A wheel step's worth of pixels scrolls as far as a wheel step does.
    constexpr double unitsPerPixel = kAxisUnitsPerWheelStep / pixelsPerWheelStep;
    auto sent = notify("NotifyPointerAxis", "ddu", -unitsPerPixel * event.wheel2, -unitsPerPixel * event.wheel1, flags);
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
  if (up != 0) sent = notify("NotifyPointerAxisDiscrete", "ui", kAxisVertical, -up);
  if (sent && left != 0) sent = notify("NotifyPointerAxisDiscrete", "ui", kAxisHorizontal, -left);
  releaseModifiers(held);
  return sent;
}

std::expected<void, InputPostError> MutterEventPoster::postMedia(const MediaKeyEvent& event) {
  auto keysym = X11KeyCodes::mediaKeysym(event.key);
  if (!keysym) return std::unexpected(InputPostError::rejected);
  return notify("NotifyKeyboardKeysym", "ub", static_cast<std::uint32_t>(*keysym), static_cast<int>(event.down));
}

std::optional<InputPoint> MutterEventPoster::cursorLocation() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

bool MutterEventPoster::sync() {
  std::lock_guard lock(mutex_);
  if (!bus_) return false;
  sd_bus_message* ping = nullptr;
  if (sd_bus_message_new_method_call(bus_, &ping, kMutterRemoteDesktop, kMutterRemoteDesktopPath,
                                     "org.freedesktop.DBus.Peer", "Ping") < 0) {
    return false;
  }
  sd_bus_message_set_auto_start(ping, 0);
  auto reply = callLocked(ping);
  if (!reply) return false;
  sd_bus_message_unref(*reply);
  return true;
}

}  // namespace tavrel
