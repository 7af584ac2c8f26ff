#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/p2p/relay_protocol.h"

namespace tavrel::relay {

// What the command line of tavrel-relay asks for.
struct RelayArguments {
  bool help = false;
  std::string listen = "0.0.0.0";
  std::uint16_t port = kDefaultPort;
  std::string tokenFile;  // empty: the token comes from the environment
  bool operator==(const RelayArguments&) const = default;
};

// The options after the program name. A failure is one line that names the argument at fault.
std::expected<RelayArguments, std::string> parseArguments(const std::vector<std::string>& arguments);
// The text of --help.
extern const char* const kRelayHelp;

// Access tokens from a file that only its owner may read or write (mode 0600 or stricter):
// one 64-hex token a line, blank lines and lines starting with '#' ignored. A failure says
// what is wrong without showing any token.
std::expected<std::vector<Token>, std::string> loadTokenFile(const std::string& path);
// Tokens from an environment value: one or more 64-hex tokens separated by commas.
std::expected<std::vector<Token>, std::string> parseTokenList(const std::string& text);

}  // namespace tavrel::relay
