#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrel {

// The colour scheme the person chose for this desktop, as the desktop portal's settings tell
// it ("org.freedesktop.appearance" "color-scheme": 1 prefers dark, 2 prefers light, 0 says
// nothing).
enum class DesktopColorScheme : std::uint8_t { noPreference, dark, light };

// Asks the desktop portal on the session bus (or the bus at `busAddress`, a test's own); none
// when no portal answers. Blocks for up to `timeoutSeconds`: call it off the main thread.
std::optional<DesktopColorScheme> readDesktopColorScheme(const std::string& busAddress = {},
                                                         double timeoutSeconds = 2.0);

}  // namespace tavrel
