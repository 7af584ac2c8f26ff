#pragma once

#include <cstdint>

namespace tavrel {

// The abilities the host announces to a client. Unnamed bits are kept and ignored.
struct HostFeatures {
  std::uint64_t rawValue = 0;

  static constexpr std::uint64_t windowActions = 0x1;
  static constexpr std::uint64_t iconsForAppsNotRunning = 0x2;
  static constexpr std::uint64_t quitApp = 0x4;
  static constexpr std::uint64_t clipboardOnFileLane = 0x8;
  static constexpr std::uint64_t lanFileLane = 0x10;
  static constexpr std::uint64_t appActions = 0x20;
  static constexpr std::uint64_t forwardsNotifications = 0x40;
  static constexpr std::uint64_t installedApps = 0x80;
  static constexpr std::uint64_t addDisplays = 0x100;
  static constexpr std::uint64_t desks = 0x200;
  static constexpr std::uint64_t moveWindowToDisplay = 0x400;
  static constexpr std::uint64_t clicksAtRelativeCursor = 0x800;
  static constexpr std::uint64_t reportsFrontWindowDisplay = 0x1000;

  bool contains(std::uint64_t bits) const { return (rawValue & bits) == bits; }
  bool operator==(const HostFeatures&) const = default;
};

}  // namespace tavrel
