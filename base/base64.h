#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/byte_buffer.h"

namespace tavrel {

// Standard Base64 (RFC 4648 alphabet, with padding, no line breaks).
std::string base64Encode(ByteView bytes);

// Strict: a length that is not a multiple of 4, a character outside the alphabet (white space
// included), misplaced padding or non-zero bits under the padding all give nothing, so one
// byte string has exactly one accepted text.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace tavrel
