#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/input/event_poster.h"
#include "platform/portal/desktop_portal_session.h"

namespace tavrel {

// Posts input into a desktop through its desktop portal's remote-desktop session (the one that
// also casts its screens). Keys go by our table from the wire's key codes to evdev codes, so
// the desktop's layout turns them into characters as it would a keyboard's; typed text goes as
// keysyms; absolute pointer motion is addressed to the stream of the display under the point,
// in that stream's logical coordinates; pixel scrolls of a trackpad are smooth axis motion, a
// wheel's are gathered into wheel steps.
//
// Where the desktop offers no remote input (a back end with screen casts only), or the person
// did not grant it, or the session is not started, there is no source and nothing is posted.
// Thread-safe; each call to the portal is bounded by the session's call timeout.
class PortalEventPoster final : public EventPoster {
 public:
  // Pixels of wheel scrolling that make one wheel step (as on X11).
  static constexpr int pixelsPerWheelStep = 40;

  explicit PortalEventPoster(std::shared_ptr<DesktopPortalSession> session) : session_(std::move(session)) {}

  std::expected<InjectedEventTag, InputPostError> source() override;
  std::expected<void, InputPostError> post(const InputEvent& event) override;
  // The last position this poster moved the pointer to: the portal answers no query for it.
  std::optional<InputPoint> cursorLocation() override;
  // A round trip to the portal, which has passed every earlier call on to the desktop by then
  // (in order, without waiting for the desktop's answers).
  bool sync() override;

 private:
  struct Wheel {
    int residue = 0;
  };

  // The session's streams when it is started with input; none otherwise.
  std::optional<std::vector<PortalStream>> streamsLocked();
  std::expected<void, InputPostError> sentLocked(DesktopPortalSession::Sent sent);
  std::expected<void, InputPostError> postMouse(const MouseEvent& event);
  std::expected<void, InputPostError> postKey(const KeyEvent& event);
  std::expected<void, InputPostError> postScroll(const ScrollEvent& event);
  std::expected<void, InputPostError> moveTo(InputPoint location);
  std::expected<void, InputPostError> key(std::uint32_t evdevCode, bool down);
  std::expected<void, InputPostError> typeText(const std::u16string& text);
  std::vector<std::uint32_t> holdModifiers(std::uint64_t flags);
  void releaseModifiers(const std::vector<std::uint32_t>& codes);

  const std::shared_ptr<DesktopPortalSession> session_;
  std::mutex mutex_;
  std::vector<PortalStream> streams_;
  // The session these keys and buttons were pressed in: a new one holds none.
  std::uint64_t generation_ = 0;
  std::optional<InputPoint> cursor_;
  std::set<std::uint32_t> heldKeys_;
  std::set<std::uint32_t> heldButtons_;
  Wheel vertical_;
  Wheel horizontal_;
};

}  // namespace tavrel
