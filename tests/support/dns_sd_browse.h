#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::testing {

// One service as `avahi-browse -p -r` resolves it.
struct BrowsedService {
  std::string interface;
  std::string name;
  std::string address;
  std::uint16_t port = 0;
  std::string txt;  // as printed: "key=value" strings in quotes, space separated
};

// The resolved lines ("=;...") of `avahi-browse -p -r` output. Names come back with the
// browser's \DDD escapes undone.
std::vector<BrowsedService> parseBrowseOutput(const std::string& output);

}  // namespace tavrel::testing
