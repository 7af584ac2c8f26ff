#include "relay/relay_config.h"

#include <asio/ip/address.hpp>

#include <filesystem>
#include <fstream>

namespace tavrel::relay {
namespace {

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// A quoted argument, cut and with control characters shown as '?', fit for one line of text.
std::string quoted(const std::string& argument) {
  std::string text = argument.substr(0, 64);
  for (auto& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return "\"" + text + (argument.size() > 64 ? "...\"" : "\"");
}

}  // namespace

const char* const kRelayHelp =
    "usage: tavrel-relay [--listen ADDRESS] [--port PORT] [--token-file PATH]\n"
    "\n"
    "Lets hosts behind NAT be reached by their endpoint identifier: hosts register over UDP,\n"
    "clients ask for a session to a registered host, and the relay forwards their packets\n"
    "until the two find a direct path.\n"
    "\n"
    "  --listen ADDRESS   IPv4 or IPv6 address to listen on (default 0.0.0.0)\n"
    "  --port PORT        UDP port (default 7842, 0 picks a free one); hosts and clients use\n"
    "                     7842 unless their relay address names another, as in\n"
    "                     https://relay.example:7843/\n"
    "  --token-file PATH  file of access tokens, one 64-hex token a line; it must be mode\n"
    "                     0600 or stricter\n"
    "  --help             this text\n"
    "\n"
    "Without --token-file the tokens come from the environment variable TAVREL_RELAY_TOKEN\n"
    "(64-hex tokens separated by commas). Tokens are never printed.\n"
    "Exit status: 0 after SIGINT or SIGTERM, 1 when the relay cannot start, 2 for a usage error.\n";

std::expected<RelayArguments, std::string> parseArguments(const std::vector<std::string>& arguments) {
  RelayArguments parsed;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option == "--help" || option == "-h") {
      parsed.help = true;
      continue;
    }
    if (option != "--listen" && option != "--port" && option != "--token-file") {
      return std::unexpected("unknown argument " + quoted(option));
    }
    if (i + 1 >= arguments.size()) return std::unexpected(option + " needs a value");
    const std::string& value = arguments[++i];
    if (option == "--listen") {
      asio::error_code error;
      (void)asio::ip::make_address(value, error);
      if (error) return std::unexpected("--listen " + quoted(value) + " is not an IPv4 or IPv6 address");
      parsed.listen = value;
    } else if (option == "--port") {
      unsigned long number = 0;
      const bool digits = !value.empty() && value.size() <= 5 && value.find_first_not_of("0123456789") == std::string::npos;
      if (digits) number = std::stoul(value);
      if (!digits || number > 65535) {
        return std::unexpected("--port " + quoted(value) + " is not a port from 0 to 65535");
      }
      parsed.port = static_cast<std::uint16_t>(number);
    } else {
      parsed.tokenFile = value;
    }
  }
  return parsed;
}

std::expected<std::vector<Token>, std::string> loadTokenFile(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const auto status = fs::status(path, error);
  if (error) return std::unexpected("cannot read the token file " + path + ": " + error.message());
  const auto loose = fs::perms::group_all | fs::perms::others_all;
  if ((status.permissions() & loose) != fs::perms::none) {
    return std::unexpected("the token file " + path + " may be read by others; make it mode 0600");
  }
  std::ifstream in(path);
  if (!in) return std::unexpected("cannot open the token file " + path);
  std::vector<Token> tokens;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    line = trimmed(line);
    if (line.empty() || line.front() == '#') continue;
    const auto token = parseToken(line);
    if (!token) return std::unexpected("line " + std::to_string(number) + " of " + path + " is not a 64-hex token");
    tokens.push_back(*token);
  }
  if (tokens.empty()) return std::unexpected("the token file " + path + " holds no token");
  return tokens;
}

std::expected<std::vector<Token>, std::string> parseTokenList(const std::string& text) {
  std::vector<Token> tokens;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = std::min(text.find(',', start), text.size());
    const auto item = trimmed(text.substr(start, comma - start));
    if (!item.empty()) {
      const auto token = parseToken(item);
      if (!token) return std::unexpected(std::string("a token in the environment is not 64 hexadecimal characters"));
      tokens.push_back(*token);
    }
    start = comma + 1;
  }
  if (tokens.empty()) return std::unexpected(std::string("no token in the environment"));
  return tokens;
}

}  // namespace tavrel::relay
