#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/models/option_set.h"

namespace tavrel {

// Modifier keys of a menu item's shortcut.
struct HostMenuModifiers : OptionSet<HostMenuModifiers, std::uint8_t> {
  using OptionSet::OptionSet;

  static const HostMenuModifiers command;
  static const HostMenuModifiers shift;
  static const HostMenuModifiers option;
  static const HostMenuModifiers control;
  static const HostMenuModifiers function;
};
inline constexpr HostMenuModifiers HostMenuModifiers::command{0x01};
inline constexpr HostMenuModifiers HostMenuModifiers::shift{0x02};
inline constexpr HostMenuModifiers HostMenuModifiers::option{0x04};
inline constexpr HostMenuModifiers HostMenuModifiers::control{0x08};
inline constexpr HostMenuModifiers HostMenuModifiers::function{0x10};

// One item of a mirrored menu; a client names an item by the `axIndex` path from the top.
struct HostMenuItem {
  std::string title;
  bool isEnabled = false;
  bool isSeparator = false;
  bool isSectionHeader = false;
  std::string mark;
  std::string shortcutKey;
  HostMenuModifiers modifiers;
  std::vector<HostMenuItem> children;
  std::uint16_t axIndex = 0;
  bool isWindow = false;

  static HostMenuItem separator(std::uint16_t axIndex);

  bool hasSubmenu() const { return !children.empty(); }
  // Can be pressed as a command, whether or not it is enabled right now.
  bool isCommand() const { return !isSeparator && !isSectionHeader && children.empty(); }
  // As this desktop writes it, e.g. "Ctrl+Shift+N"; empty without a key.
  std::string shortcutDisplay() const;

  bool operator==(const HostMenuItem&) const = default;
};

// One of the app's windows as its Window menu lists it; pressing its path brings it to the
// front. Identified by `path`.
struct HostMenuWindow {
  HostMenuItem item;
  std::vector<std::uint16_t> path;
  std::vector<std::string> titles;

  const std::vector<std::uint16_t>& id() const { return path; }
  const std::string& title() const { return item.title; }
  bool isFront() const { return item.mark == "\u2713"; }
  bool isMinimized() const { return item.mark == "\u25C6" || item.mark == "\u25C7"; }

  bool operator==(const HostMenuWindow&) const = default;
};

struct HostMenuBar {
  std::string bundleID;
  std::string appName;
  std::vector<HostMenuItem> menus;
  // Why the menu bar could not be read, for the user; empty when it was.
  std::string reason;

  // Every item at every depth, the top-level menus included.
  std::int64_t itemCount() const;
  // The windows the menus list, in depth-first order.
  std::vector<HostMenuWindow> windowList() const;

  bool operator==(const HostMenuBar&) const = default;
};

struct HostContextMenu {
  std::uint32_t token = 0;  // also what press, dismiss and closed messages name
  std::string bundleID;
  std::string appName;
  std::vector<HostMenuItem> items;

  std::uint32_t id() const { return token; }

  bool operator==(const HostContextMenu&) const = default;
};

}  // namespace tavrel
