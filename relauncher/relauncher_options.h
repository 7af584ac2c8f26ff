#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "relauncher/relaunch_settings.h"

namespace tavrel {

inline constexpr std::string_view kRelauncherUsage =
    "usage: tavrel-relauncher [--host-name NAME] [--reports DIR] [--report-wait SECONDS]\n"
    "                         [--discovery-interval SECONDS]\n"
    "  Watches every running copy of the host and starts it again after a crash, at most 3 times\n"
    "  in 600 s. Logs to the journal (standard error with TAVREL_LOG_STDERR=1).\n"
    "  --host-name NAME             the host's program file name (tavrel-host)\n"
    "  --reports DIR                where the host leaves its crash markers (the state folder's\n"
    "                               CrashReports)\n"
    "  --report-wait SECONDS        how long after an exit a crash report is awaited (30)\n"
    "  --discovery-interval SECONDS how often the running copies are looked for (5)\n";

struct RelauncherOptionError {
  std::string option;
  std::string problem;
  std::string description() const { return option + ": " + problem; }
  bool operator==(const RelauncherOptionError&) const = default;
};

struct RelauncherOptions {
  RelaunchSettings settings;
  std::optional<std::filesystem::path> reports;  // none: the standard folder
  bool help = false;
  bool operator==(const RelauncherOptions&) const = default;

  static std::expected<RelauncherOptions, RelauncherOptionError> parse(const std::vector<std::string>& arguments);
};

}  // namespace tavrel
