#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

// Text a client chose (device names, phone display names, host names it asks for) made safe
// for one log line or the status line: invalid UTF-8 replaced, control characters and line
// breaks written as escapes ("\n", "\u{7f}"), and cut to `limit` characters with "…" when
// longer. Always pass the result as an argument, never as a format.
std::string clientTextForLine(std::string_view text, std::size_t limit = 64);

}  // namespace tavrel
