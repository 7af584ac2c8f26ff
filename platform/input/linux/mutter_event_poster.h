#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/display/display_registry.h"
#include "platform/input/event_poster.h"
#include "platform/input/injection_stamp.h"

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace tavrel {

// Posts input into a GNOME Wayland session through the compositor's remote-desktop session
// (org.gnome.Mutter.RemoteDesktop on the session bus). Keys go by our table from the wire's key
// codes to evdev codes, so the session's layout turns them into characters as it would a
// keyboard's; typed text goes as keysyms, which the compositor finds on the layout's keys
// (with Shift or AltGr as the level needs), so the text comes out right on any layout; a
// character no key of the layout produces cannot be typed this way and is dropped by the
// compositor. Absolute pointer motion is addressed to a screen-cast stream of a cast session
// linked to the remote-desktop one, one stream per display; nobody reads those streams. Pixel
// scrolls of a trackpad are smooth axis motion, a wheel's are gathered into wheel steps.
//
// Each event is a call the compositor answers before post() returns, so a refusal is known at
// once. Global points are the display registry's. Thread-safe: one bus connection behind a
// lock, every call to the compositor bounded by the connection's call timeout (2 s).
class MutterEventPoster final : public EventPoster {
 public:
  // Pixels of wheel scrolling that make one wheel step (as on X11).
  static constexpr int pixelsPerWheelStep = 40;

  // Null when org.gnome.Mutter.RemoteDesktop does not answer on the session bus (the one at
  // `busAddress` when it is not empty). `displays` must outlive the poster.
  static std::unique_ptr<MutterEventPoster> open(DisplayRegistry& displays, const std::string& busAddress = {});
  ~MutterEventPoster() override;
  MutterEventPoster(const MutterEventPoster&) = delete;
  MutterEventPoster& operator=(const MutterEventPoster&) = delete;

  // Creates and starts the remote-desktop session: once, and again after the compositor
  // closed it. New displays get their streams in the running session.
  std::expected<InjectedEventTag, InputPostError> source() override;
  std::expected<void, InputPostError> post(const InputEvent& event) override;
  // The last position this poster moved the pointer to: the compositor answers no query for
  // the pointer over these interfaces. Nothing before the first motion.
  std::optional<InputPoint> cursorLocation() override;
  // A round trip to the compositor; the calls before it have all been answered already.
  bool sync() override;
  // When the compositor last took an event from this poster: its idle time restarts on these
  // as on a person's.
  std::shared_ptr<const InjectionStamp> injections() const { return injections_; }

 private:
  // A display's stream: where its absolute pointer motion is addressed.
  struct Stream {
    std::string connector;
    DisplayRect frame;
    double pixelsPerPoint = 1;
    std::string path;
    bool operator==(const Stream&) const = default;
  };
  struct Session {
    std::string remotePath;
    std::string castPath;
    std::vector<Stream> streams;
    // The displays as they were when the streams were last made, to see a change.
    std::vector<DisplayRecord> displays;
    sd_bus_slot* remoteClosed = nullptr;
    sd_bus_slot* castClosed = nullptr;
  };
  enum class CallFailure : std::uint8_t { refused, gone };
  struct Wheel {
    int residue = 0;
  };

  MutterEventPoster(DisplayRegistry& displays, std::string busAddress, sd_bus* bus);

  bool ensureSessionLocked();
  // Creates and starts a session into session_; false (and no session) when it cannot.
  bool startSessionLocked(const std::vector<DisplayRecord>& displays);
  // Gives each display of `displays` its stream in session_, recording the missing ones;
  // false when the compositor is gone.
  bool updateStreamsLocked(const std::vector<DisplayRecord>& displays);
  void dropSessionLocked(bool stop);
  // Calls a method of the session; a gone compositor drops the session.
  std::expected<void, InputPostError> notify(const char* member, const char* signature, ...);
  std::expected<sd_bus_message*, CallFailure> callLocked(sd_bus_message* call);

  std::expected<void, InputPostError> postMouse(const MouseEvent& event);
  std::expected<void, InputPostError> postKey(const KeyEvent& event);
  std::expected<void, InputPostError> postScroll(const ScrollEvent& event);
  std::expected<void, InputPostError> postMedia(const MediaKeyEvent& event);
  std::expected<void, InputPostError> moveTo(InputPoint location);
  std::expected<void, InputPostError> key(std::uint32_t evdevCode, bool down);
  std::expected<void, InputPostError> typeText(const std::u16string& text);
  std::expected<void, InputPostError> typeKeysym(std::uint32_t keysym);
  // Presses the modifier keys `flags` asks for that this poster does not hold; returns them
  // for release.
  std::vector<std::uint32_t> holdModifiers(std::uint64_t flags);
  void releaseModifiers(const std::vector<std::uint32_t>& codes);

  DisplayRegistry& displays_;
  const std::string busAddress_;
  std::mutex mutex_;
  sd_bus* bus_ = nullptr;
  std::optional<Session> session_;
  // Set by the session's Closed signal.
  bool closed_ = false;
  std::optional<InputPoint> cursor_;
  // Keys and buttons this poster pressed and has not released (evdev codes): the compositor
  // ignores a second press of a held one and a release of one not held.
  std::set<std::uint32_t> heldKeys_;
  std::set<std::uint32_t> heldButtons_;
  Wheel vertical_;
  Wheel horizontal_;
  const std::shared_ptr<InjectionStamp> injections_ = std::make_shared<InjectionStamp>();
};

}  // namespace tavrel
