#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

// What of a device's name is kept and shown.
inline constexpr std::size_t peerNameShownCharacters = 64;

// A name a device gave itself, as the host keeps and logs it: invalid UTF-8 replaced, control
// characters (C0, DEL, C1, the Unicode line and paragraph separators, the bidirectional
// controls) written as escapes ("\n", "\t", "\u{1b}", ...), so that a name can never start a
// forged log line or reorder what is shown beside it, and cut to `maxCharacters` characters (an
// escape is never split; a cut name ends in "…", within the limit). Reads only as much of `raw`
// as the result needs.
std::string printablePeerName(std::string_view raw, std::size_t maxCharacters);

}  // namespace tavrel
