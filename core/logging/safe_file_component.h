#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// A label (a device's or an application's name) made safe for one file-name component:
// every Unicode scalar that is not a letter, mark, digit, "-" or "_" becomes "_", runs of
// "_" shrink to one, "_" is trimmed from both ends, and the result is cut to 40 characters
// (grapheme clusters). A label with nothing left gives "device". Invalid UTF-8 counts as
// disallowed characters. The result never contains "/", "." or a control character.
std::string safeFileComponent(std::string_view label);

}  // namespace tavrel
