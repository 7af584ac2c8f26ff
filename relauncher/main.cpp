// tavrel-relauncher: starts the host again after a crash. See kRelauncherUsage.
#include <cstdio>
#include <string>
#include <vector>

#include "base/main_actor.h"
#include "platform/logstore/linux/coredump_journal.h"
#include "platform/storage/file_lock.h"
#include "platform/storage/storage_paths.h"
#include "platform/system/crash_marker.h"
#include "platform/system/environment.h"
#include "platform/system/log_output.h"
#include "platform/system/stop_signals.h"
#include "relauncher/linux_relaunch_system.h"
#include "relauncher/relauncher_options.h"
#include "relauncher/relaunch_watcher.h"

namespace {

constexpr std::string_view kSubsystem = "quolm.tavrel";
constexpr std::string_view kCategory = "relaunch";

void logLine(tavrel::RelaunchWatcher::Level level, const std::string& line) {
  if (level == tavrel::RelaunchWatcher::Level::error) {
    tavrel::LogOutput::writeError(kSubsystem, kCategory, line);
  } else {
    tavrel::LogOutput::write(kSubsystem, kCategory, line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrel;
  const auto options = RelauncherOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "tavrel-relauncher: %s\n%s", options.error().description().c_str(), kRelauncherUsage.data());
    return 2;
  }
  if (options->help) {
    std::fputs(kRelauncherUsage.data(), stdout);
    return 0;
  }
  StopSignals stopSignals;
  const RelaunchSettings& settings = options->settings;

  // One helper per host and home: a second one (the login's and the host's own start) leaves.
  StoragePaths::ensureDirectory(StoragePaths::state(), 0700);
  FileLock single(StoragePaths::state() / ("relaunch-" + settings.hostName + ".lock"), FileLock::Wait::ifFree);
  if (!single.isHeld()) {
    logLine(RelaunchWatcher::Level::standard, "relaunch " + settings.hostName + " already watched by another helper");
    return 0;
  }

  MainActor main("main");
  CoredumpJournal journal;
  CrashReportFinder finder(
      options->reports.value_or(CrashMarker::standardFolder()), settings.hostName,
      [journal](int pid, double since) -> std::optional<std::string> {
        const auto found = journal.find(pid, since);
        if (!found || !*found) return std::nullopt;
        const CoredumpRecord& dump = **found;
        std::string name = "journal core dump of " + dump.executable + " pid=" + std::to_string(dump.pid) +
                           " signal=" + std::to_string(dump.signal);
        if (!dump.storedAs.empty()) name += " (" + dump.storedAs + ")";
        return name;
      },
      [](const CrashReportError& error) { logLine(RelaunchWatcher::Level::error, "relaunch " + error.description()); });
  LinuxRelaunchSystem system(settings.hostName, Environment::variable("TAVREL_HOME"), main, std::move(finder));
  const auto watcher = RelaunchWatcher::make(settings, main, system, logLine);
  main.post([&] { watcher->start(); });
  stopSignals.waitThen([&](int) { main.stop(); });
  main.run();
  stopSignals.stopWaiting();
  return 0;
}
