#include "relauncher/relauncher_options.h"

#include <charconv>
#include <cmath>

namespace tavrel {
namespace {

std::expected<double, RelauncherOptionError> seconds(const std::string& option, const std::string& text) {
  double value = 0;
  const auto [rest, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || rest != text.data() + text.size() || !std::isfinite(value) || value <= 0) {
    return std::unexpected(RelauncherOptionError{option, "\"" + text + "\" is not a positive number of seconds"});
  }
  return value;
}

}  // namespace

std::expected<RelauncherOptions, RelauncherOptionError> RelauncherOptions::parse(
    const std::vector<std::string>& arguments) {
  RelauncherOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option == "--help" || option == "-h") {
      options.help = true;
      continue;
    }
    if (option != "--host-name" && option != "--reports" && option != "--report-wait" &&
        option != "--discovery-interval") {
      return std::unexpected(RelauncherOptionError{option, "unknown option"});
    }
    if (i + 1 >= arguments.size()) return std::unexpected(RelauncherOptionError{option, "needs a value"});
    const std::string& value = arguments[++i];
    if (option == "--host-name") {
      if (value.empty() || value.find('/') != std::string::npos) {
        return std::unexpected(RelauncherOptionError{option, "\"" + value + "\" is not a program file name"});
      }
      options.settings.hostName = value;
    } else if (option == "--reports") {
      if (value.empty()) return std::unexpected(RelauncherOptionError{option, "needs a folder"});
      options.reports = value;
    } else {
      const auto parsed = seconds(option, value);
      if (!parsed) return std::unexpected(parsed.error());
      (option == "--report-wait" ? options.settings.reportWait : options.settings.discoveryInterval) = *parsed;
    }
  }
  return options;
}

}  // namespace tavrel
