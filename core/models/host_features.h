#pragma once

#include <cstdint>

#include "core/models/option_set.h"

namespace tavrel {

// The abilities the host announces to a client. Unnamed bits are kept and ignored. Its member
// names overlap with `ClientFeatures` but not its bits; the two never mix.
struct HostFeatures : OptionSet<HostFeatures, std::uint64_t> {
  using OptionSet::OptionSet;

  static const HostFeatures windowActions;
  static const HostFeatures iconsForAppsNotRunning;
  static const HostFeatures quitApp;
  static const HostFeatures clipboardOnFileLane;
  static const HostFeatures lanFileLane;
  static const HostFeatures appActions;
  static const HostFeatures forwardsNotifications;
  static const HostFeatures installedApps;
  static const HostFeatures addDisplays;
  static const HostFeatures desks;
  static const HostFeatures moveWindowToDisplay;
  static const HostFeatures clicksAtRelativeCursor;
  static const HostFeatures reportsFrontWindowDisplay;

  // What this host announces: everything it always does, plus notification forwarding and
  // added displays when they are available.
  static constexpr HostFeatures announced(bool forwards, bool addsDisplays);
};
inline constexpr HostFeatures HostFeatures::windowActions{0x1};
inline constexpr HostFeatures HostFeatures::iconsForAppsNotRunning{0x2};
inline constexpr HostFeatures HostFeatures::quitApp{0x4};
inline constexpr HostFeatures HostFeatures::clipboardOnFileLane{0x8};
inline constexpr HostFeatures HostFeatures::lanFileLane{0x10};
inline constexpr HostFeatures HostFeatures::appActions{0x20};
inline constexpr HostFeatures HostFeatures::forwardsNotifications{0x40};
inline constexpr HostFeatures HostFeatures::installedApps{0x80};
inline constexpr HostFeatures HostFeatures::addDisplays{0x100};
inline constexpr HostFeatures HostFeatures::desks{0x200};
inline constexpr HostFeatures HostFeatures::moveWindowToDisplay{0x400};
inline constexpr HostFeatures HostFeatures::clicksAtRelativeCursor{0x800};
inline constexpr HostFeatures HostFeatures::reportsFrontWindowDisplay{0x1000};

constexpr HostFeatures HostFeatures::announced(bool forwards, bool addsDisplays) {
  HostFeatures set = windowActions | iconsForAppsNotRunning | quitApp | clipboardOnFileLane | lanFileLane |
                     appActions | installedApps | moveWindowToDisplay | clicksAtRelativeCursor |
                     reportsFrontWindowDisplay | desks;
  if (forwards) set.insert(forwardsNotifications);
  if (addsDisplays) set.insert(addDisplays);
  return set;
}

}  // namespace tavrel
