#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// Each byte but the unreserved ones (letters, digits, "-", ".", "_", "~") and those in `plain`
// as %XX with upper-case hex (RFC 3986): nothing in the value can end the part of a URI it is
// put in.
std::string percentEncoded(std::string_view value, std::string_view plain = {});

}  // namespace tavrel
