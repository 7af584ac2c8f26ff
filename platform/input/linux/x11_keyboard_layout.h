#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/input/keyboard_layout_source.h"

struct xcb_connection_t;
struct xkb_context;
struct xkb_keymap;

namespace tavrel {

// The X session's current keyboard layout through xkbcommon. The source's identifier is the
// server's layout names (rules, model, layouts, variants) with the active group, so switching
// layouts or groups gives a new identifier; the keymap is fetched again only then.
// A key is translated as pressing it on the server would: the wire's key code through the same
// table the event poster uses, with the X keys that Shift and Option become held down.
class X11KeyboardLayout final : public KeyboardLayoutSource {
 public:
  explicit X11KeyboardLayout(std::string displayName = {});
  ~X11KeyboardLayout() override;

  bool hasCurrentLayout() override;
  std::optional<std::string> currentSourceID() override;
  bool hasKeyData() override;
  std::optional<std::u16string> translate(std::uint16_t keyCode, std::uint32_t modifierState) override;

 private:
  bool connectLocked();
  std::optional<std::string> readLayoutNamesLocked();
  bool refreshLocked();

  std::string displayName_;
  std::mutex mutex_;
  xcb_connection_t* connection_ = nullptr;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  int deviceId_ = -1;
  std::uint32_t group_ = 0;
  std::optional<std::string> keymapNames_;
  std::optional<std::string> keymapSourceID_;
};

}  // namespace tavrel
