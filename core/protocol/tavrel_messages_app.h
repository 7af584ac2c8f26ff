#pragma once

// The Mac's applications, menus, windows and cursor mirrored to a client, and the client's
// choices coming back.

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "core/models/host_app_entry.h"
#include "core/models/host_menu_bar.h"
#include "core/models/mac_cursor_shape.h"
#include "core/protocol/tavrel_message_type.h"

namespace tavrel::msg {

struct HostAppList {
  static constexpr auto kType = TavrelMessageType::hostAppList;
  std::vector<HostAppEntry> apps;
  std::string frontmostBundleID;
  bool operator==(const HostAppList&) const = default;
};

struct RequestAppIcon {
  static constexpr auto kType = TavrelMessageType::requestAppIcon;
  std::string bundleID;
  bool operator==(const RequestAppIcon&) const = default;
};

struct HostAppIcon {
  static constexpr auto kType = TavrelMessageType::hostAppIcon;
  std::string bundleID;
  Bytes png;
  bool operator==(const HostAppIcon&) const = default;
};

struct ActivateApp {
  static constexpr auto kType = TavrelMessageType::activateApp;
  std::string bundleID;
  bool allowLaunch = false;
  bool operator==(const ActivateApp&) const = default;
};

struct HostDockApps {
  static constexpr auto kType = TavrelMessageType::hostDockApps;
  std::vector<HostAppEntry> apps;
  bool operator==(const HostDockApps&) const = default;
};

struct HostRunningApps {
  static constexpr auto kType = TavrelMessageType::hostRunningApps;
  std::vector<HostAppEntry> apps;
  bool operator==(const HostRunningApps&) const = default;
};

struct HostInstalledApps {
  static constexpr auto kType = TavrelMessageType::hostInstalledApps;
  std::vector<HostAppEntry> apps;
  bool operator==(const HostInstalledApps&) const = default;
};

struct RequestInstalledApps {
  static constexpr auto kType = TavrelMessageType::requestInstalledApps;
  bool operator==(const RequestInstalledApps&) const = default;
};

struct WindowAction {
  static constexpr auto kType = TavrelMessageType::windowAction;
  std::uint8_t rawAction = 0;  // a `MacWindowAction` raw value
  std::string targetBundleID;
  std::uint32_t displayID = 0;  // 0: none
  bool operator==(const WindowAction&) const = default;
};

struct AppAction {
  static constexpr auto kType = TavrelMessageType::appAction;
  std::uint8_t rawAction = 0;  // a `MacAppAction` raw value
  std::string bundleID;
  bool operator==(const AppAction&) const = default;
};

struct FrontWindowDisplay {
  static constexpr auto kType = TavrelMessageType::frontWindowDisplay;
  std::string bundleID;
  std::uint32_t displayID = 0;
  bool operator==(const FrontWindowDisplay&) const = default;
};

struct RequestMenuBar {
  static constexpr auto kType = TavrelMessageType::requestMenuBar;
  std::string bundleID;
  bool operator==(const RequestMenuBar&) const = default;
};

struct HostMenuBar {
  static constexpr auto kType = TavrelMessageType::hostMenuBar;
  tavrel::HostMenuBar menuBar;
  bool operator==(const HostMenuBar&) const = default;
};

struct PressMenuItem {
  static constexpr auto kType = TavrelMessageType::pressMenuItem;
  std::string bundleID;
  std::vector<std::uint16_t> path;
  std::vector<std::string> titles;
  bool operator==(const PressMenuItem&) const = default;
};

struct MenuItemState {
  static constexpr auto kType = TavrelMessageType::menuItemState;
  std::string bundleID;
  std::string title;
  std::string reason;
  bool operator==(const MenuItemState&) const = default;
};

struct SetContextMenus {
  static constexpr auto kType = TavrelMessageType::setContextMenus;
  bool enabled = false;
  bool operator==(const SetContextMenus&) const = default;
};

struct HostContextMenu {
  static constexpr auto kType = TavrelMessageType::hostContextMenu;
  tavrel::HostContextMenu menu;
  bool operator==(const HostContextMenu&) const = default;
};

struct PressContextMenuItem {
  static constexpr auto kType = TavrelMessageType::pressContextMenuItem;
  std::uint32_t token = 0;
  std::vector<std::uint16_t> path;
  std::vector<std::string> titles;
  bool operator==(const PressContextMenuItem&) const = default;
};

struct DismissContextMenu {
  static constexpr auto kType = TavrelMessageType::dismissContextMenu;
  std::uint32_t token = 0;
  bool operator==(const DismissContextMenu&) const = default;
};

struct ContextMenuClosed {
  static constexpr auto kType = TavrelMessageType::contextMenuClosed;
  std::uint32_t token = 0;
  std::string reason;
  bool operator==(const ContextMenuClosed&) const = default;
};

struct CursorShape {
  static constexpr auto kType = TavrelMessageType::cursorShape;
  MacCursorShape shape;
  bool operator==(const CursorShape&) const = default;
};

struct RequestCursorShape {
  static constexpr auto kType = TavrelMessageType::requestCursorShape;
  std::uint64_t id = 0;
  bool operator==(const RequestCursorShape&) const = default;
};

}  // namespace tavrel::msg
