#pragma once

#include <string_view>

namespace tavrel::session_keys {

// Settings the session's parts share.
inline constexpr std::string_view kHostDisplayName = "quolm.tavrel.hostDisplayName";
inline constexpr std::string_view kHostMacKindOverride = "quolm.tavrel.hostMacKindOverride";
inline constexpr std::string_view kPinnedCaptureDisplay = "quolm.tavrel.pinnedCaptureDisplayID";
// The display set the pinned display's number belongs to (display numbers are per X server, and
// the simulated display has its own).
inline constexpr std::string_view kPinnedCaptureDisplaySet = "quolm.tavrel.pinnedCaptureDisplaySet";

}  // namespace tavrel::session_keys
