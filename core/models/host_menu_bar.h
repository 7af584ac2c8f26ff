#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel {

// Modifier keys of a menu item's shortcut.
struct HostMenuModifiers {
  std::uint8_t rawValue = 0;

  static constexpr std::uint8_t command = 0x01;
  static constexpr std::uint8_t shift = 0x02;
  static constexpr std::uint8_t option = 0x04;
  static constexpr std::uint8_t control = 0x08;
  static constexpr std::uint8_t function = 0x10;

  bool operator==(const HostMenuModifiers&) const = default;
};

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

  bool operator==(const HostMenuItem&) const = default;
};

struct HostMenuBar {
  std::string bundleID;
  std::string appName;
  std::vector<HostMenuItem> menus;
  std::string reason;

  bool operator==(const HostMenuBar&) const = default;
};

struct HostContextMenu {
  std::uint32_t token = 0;
  std::string bundleID;
  std::string appName;
  std::vector<HostMenuItem> items;

  bool operator==(const HostContextMenu&) const = default;
};

}  // namespace tavrel
