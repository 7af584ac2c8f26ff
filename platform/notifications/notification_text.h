#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

// Text another program put in a notification, made safe to store, log or seal: bytes that are
// not UTF-8 become U+FFFD, control characters (Cc) and the format characters that reorder or
// hide text (Cf) are dropped, except line feed and tab when `keepLineBreaks`, and the result
// is cut to at most `maxBytes` on a character boundary.
std::string boundedNotificationText(std::string_view text, std::size_t maxBytes, bool keepLineBreaks);

}  // namespace tavrel
