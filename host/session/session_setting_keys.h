#pragma once

#include <string_view>

namespace tavrel::session_keys {

// Settings the session's parts share.
inline constexpr std::string_view kHostDisplayName = "quolm.tavrel.hostDisplayName";
inline constexpr std::string_view kHostMacKindOverride = "quolm.tavrel.hostMacKindOverride";
inline constexpr std::string_view kPinnedCaptureDisplay = "quolm.tavrel.pinnedCaptureDisplayID";

}  // namespace tavrel::session_keys
