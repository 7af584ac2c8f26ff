#include "relay/relay_config.h"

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

}  // namespace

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
