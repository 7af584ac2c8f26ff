#include "platform/workspace/application_catalog.h"

#include <algorithm>
#include <cctype>

namespace tavrel {

namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<InstalledApplication> matchApplication(const std::vector<InstalledApplication>& apps,
                                                     const std::string& identifier) {
  if (identifier.empty()) return std::nullopt;
  // Running applications are named by their window class, installed ones by their entry.
  const auto rules = {
      +[](const InstalledApplication& app, const std::string& id) { return app.identifier == id; },
      +[](const InstalledApplication& app, const std::string& id) { return app.windowClass == id; },
      +[](const InstalledApplication& app, const std::string& id) { return equalIgnoringCase(app.identifier, id); },
  };
  for (const auto rule : rules) {
    const auto found = std::find_if(apps.begin(), apps.end(), [&](const auto& app) { return rule(app, identifier); });
    if (found != apps.end()) return *found;
  }
  return std::nullopt;
}

}  // namespace tavrel
