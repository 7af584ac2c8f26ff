#include "tests/support/dns_sd_browse.h"

#include <cctype>
#include <sstream>

namespace tavrel::testing {
namespace {

// avahi-browse writes bytes outside plain ASCII letters and digits as \DDD (decimal).
std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::vector<BrowsedService> parseBrowseOutput(const std::string& output) {
  std::vector<BrowsedService> found;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("=;", 0) != 0) continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Ten fields; the last (TXT) is taken whole.
    for (int i = 0; i < 9; ++i) {
      const auto end = line.find(';', start);
      fields.push_back(line.substr(start, end - start));
      start = end == std::string::npos ? line.size() : end + 1;
    }
    fields.push_back(line.substr(start));
    found.push_back({fields[1], unescaped(fields[3]), fields[7], static_cast<std::uint16_t>(std::stoi(fields[8])),
                     fields[9]});
  }
  return found;
}

}  // namespace tavrel::testing
