#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/input/event_poster.h"

typedef struct _XDisplay Display;

namespace tavrel {

// Posts input into an X session through the XTEST extension. Keys go by our own table from
// the wire's key codes to X keycodes; characters no key produces are typed through spare
// keycodes remapped to their keysyms; pixel scrolls are gathered into wheel clicks (buttons
// 4-7); media keys are the XF86 keys. Events come from the server's XTEST devices, whose ids
// (read through XInput2) are the tag a local-activity monitor compares against.
//
// Global points are the root window's pixels. Thread-safe: one connection behind a lock.
class X11EventPoster final : public EventPoster {
 public:
  // Pixels of scrolling that make one wheel click.
  static constexpr int pixelsPerWheelClick = 40;

  // `displayName` empty: $DISPLAY. The connection is opened on first use.
  explicit X11EventPoster(std::string displayName = {});
  ~X11EventPoster() override;

  std::expected<InjectedEventTag, InputPostError> source() override;
  std::expected<void, InputPostError> post(const InputEvent& event) override;
  std::optional<InputPoint> cursorLocation() override;
  bool sync() override;

 private:
  struct Wheel {
    int residue = 0;
  };

  bool openLocked();
  std::expected<void, InputPostError> postMouse(const struct MouseEvent& event);
  std::expected<void, InputPostError> postKey(const struct KeyEvent& event);
  std::expected<void, InputPostError> postScroll(const struct ScrollEvent& event);
  std::expected<void, InputPostError> postMedia(const struct MediaKeyEvent& event);
  void moveTo(InputPoint location);
  void typeUnicode(const std::u16string& text);
  void typeKeysym(unsigned long keysym);
  void clickButton(unsigned button, int times);
  // Presses the modifier keys `flags` asks for that are not held; returns them for release.
  std::vector<std::uint8_t> holdModifiers(std::uint64_t flags);
  void releaseModifiers(const std::vector<std::uint8_t>& keycodes);

  std::string displayName_;
  std::mutex mutex_;
  Display* display_ = nullptr;
  bool opened_ = false;
  std::optional<InjectedEventTag> tag_;
  std::vector<std::uint8_t> spareKeycodes_;
  std::size_t nextSpare_ = 0;
  Wheel vertical_;
  Wheel horizontal_;
};

}  // namespace tavrel
