#include "platform/input/linux/x11_keyboard_layout.h"

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <memory>

#include "platform/input/linux/x11_key_codes.h"

namespace tavrel {

X11KeyboardLayout::X11KeyboardLayout(std::string displayName) : displayName_(std::move(displayName)) {}

X11KeyboardLayout::~X11KeyboardLayout() {
  if (keymap_) xkb_keymap_unref(keymap_);
  if (context_) xkb_context_unref(context_);
  if (connection_) xcb_disconnect(connection_);
}

bool X11KeyboardLayout::connectLocked() {
  if (deviceId_ >= 0) return true;
  if (!connection_) {
    connection_ = xcb_connect(displayName_.empty() ? nullptr : displayName_.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) {
      xcb_disconnect(connection_);
      connection_ = nullptr;
      return false;
    }
  }
  if (!xkb_x11_setup_xkb_extension(connection_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
    return false;
  }
  if (!context_) context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context_) return false;
  deviceId_ = xkb_x11_get_core_keyboard_device_id(connection_);
  return deviceId_ >= 0;
}

std::optional<std::string> X11KeyboardLayout::readLayoutNamesLocked() {
  const char name[] = "_XKB_RULES_NAMES";
  auto atomCookie = xcb_intern_atom(connection_, 1, sizeof(name) - 1, name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(connection_, atomCookie, nullptr), &std::free);
  std::string names;
  if (atom && atom->atom != XCB_ATOM_NONE) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    auto cookie = xcb_get_property(connection_, 0, screen->root, atom->atom, XCB_ATOM_STRING, 0, 1024);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(connection_, cookie, nullptr), &std::free);
    if (reply) {
      const char* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
      const int length = xcb_get_property_value_length(reply.get());
      for (int i = 0; i < length; ++i) names.push_back(bytes[i] == '\0' ? ',' : bytes[i]);
    }
  }
  if (names.empty()) return std::nullopt;
  return names;
}

bool X11KeyboardLayout::refreshLocked() {
  if (!connectLocked()) return false;
  auto names = readLayoutNamesLocked();
  if (!keymap_ || names != keymapNames_) {
    xkb_keymap* fresh = xkb_x11_keymap_new_from_device(context_, connection_, deviceId_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!fresh) return false;
    if (keymap_) xkb_keymap_unref(keymap_);
    keymap_ = fresh;
    keymapNames_ = names;
  }
  // The active group is part of the identity: switching groups switches layouts.
  std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(
      xkb_x11_state_new_from_device(keymap_, connection_, deviceId_), &xkb_state_unref);
  group_ = state ? xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE) : 0;
  const char* layoutName = xkb_keymap_layout_get_name(keymap_, group_);
  keymapSourceID_ = "xkb:" + names.value_or("?") + "#" + (layoutName ? layoutName : std::to_string(group_));
  return true;
}

bool X11KeyboardLayout::hasCurrentLayout() {
  std::lock_guard lock(mutex_);
  return refreshLocked();
}

std::optional<std::string> X11KeyboardLayout::currentSourceID() {
  std::lock_guard lock(mutex_);
  if (!refreshLocked()) return std::nullopt;
  return keymapSourceID_;
}

bool X11KeyboardLayout::hasKeyData() {
  std::lock_guard lock(mutex_);
  return refreshLocked();
}

std::optional<std::u16string> X11KeyboardLayout::translate(std::uint16_t keyCode, std::uint32_t modifierState) {
  std::lock_guard lock(mutex_);
  if (!keymap_ && !refreshLocked()) return std::nullopt;
  auto code = X11KeyCodes::fromMacKeyCode(keyCode);
  if (!code) return std::nullopt;
  std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(keymap_), &xkb_state_unref);
  if (!state) return std::nullopt;
  xkb_state_update_mask(state.get(), 0, 0, 0, 0, 0, group_);
  auto press = [&](std::uint16_t macModifier) {
    if (auto modifier = X11KeyCodes::fromMacKeyCode(macModifier)) {
      xkb_state_update_key(state.get(), *modifier, XKB_KEY_DOWN);
    }
  };
  if (modifierState & shiftState) press(56);
  if (modifierState & optionState) press(58);
  const xkb_keysym_t keysym = xkb_state_key_get_one_sym(state.get(), *code);
  if (keysym == XKB_KEY_NoSymbol) return std::nullopt;
  const std::uint32_t c = xkb_state_key_get_utf32(state.get(), *code);
  if (c == 0) return std::nullopt;  // dead keys and keys without a character
  std::u16string text;
  if (c >= 0x10000) {
    text.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
    text.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  } else {
    text.push_back(static_cast<char16_t>(c));
  }
  return text;
}

}  // namespace tavrel
