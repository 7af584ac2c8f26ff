#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/p2p/relay_protocol.h"

namespace tavrel::relay {

// Access tokens from a file that only its owner may read or write (mode 0600 or stricter):
// one 64-hex token a line, blank lines and lines starting with '#' ignored. A failure says
// what is wrong without showing any token.
std::expected<std::vector<Token>, std::string> loadTokenFile(const std::string& path);
// Tokens from an environment value: one or more 64-hex tokens separated by commas.
std::expected<std::vector<Token>, std::string> parseTokenList(const std::string& text);

}  // namespace tavrel::relay
