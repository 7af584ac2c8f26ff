#include "host/services/crash_relaunch_agent.h"

#include "core/logging/tavrel_log_sink.h"
#include "platform/storage/atomic_file.h"
#include "platform/storage/file_landing.h"
#include "platform/storage/storage_paths.h"
#include "platform/storage/user_defaults.h"
#include "platform/system/environment.h"
#include "platform/system/process_facts.h"
#include "platform/system/program_locations.h"
#include "platform/system/process_table.h"

namespace tavrel {
namespace {

// Marks a registration as this program's own, so that one a person wrote is left alone.
constexpr std::string_view kRegistrationMarker = "X-Tavrel-CrashRelaunch=true";

std::string desktopQuoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

std::string systemdQuoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    // systemd expands specifiers and variables in ExecStart.
    if (c == '%') quoted += '%';
    if (c == '$') quoted += '$';
    quoted += c;
  }
  return quoted + '"';
}

}  // namespace

std::string CrashRelaunchAgent::unitText(const std::filesystem::path& helper) {
  // KillMode=process: the copies of the host that the helper reopened are its children, and
  // stopping the helper must not end them.
  return "[Unit]\nDescription=Tavrel relaunch helper: reopens Tavrel after a crash\n\n"
         "[Service]\nExecStart=" +
         systemdQuoted(helper.string()) + "\nRestart=on-failure\nKillMode=process\n# " +
         std::string(kRegistrationMarker) + "\n\n[Install]\nWantedBy=default.target\n";
}

std::string CrashRelaunchAgent::autostartText(const std::filesystem::path& helper) {
  return "[Desktop Entry]\nType=Application\nName=Tavrel Relaunch Helper\n"
         "Comment=Reopens Tavrel after a crash\nExec=" +
         desktopQuoted(helper.string()) + "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n" +
         std::string(kRegistrationMarker) + "\n";
}

CrashRelaunchAgent::Environment CrashRelaunchAgent::standardEnvironment(UserDefaults& defaults) {
  Environment env;
  env.defaults = &defaults;
  env.hostProgram = ProcessFacts::executablePath().value_or("tavrel-host");
  // Installed together: the helper is delivered beside the host. A build tree's helper is not
  // registered, since a login service must not outlive the tree it points into.
  env.helperProgram = ProgramLocations::installedBeside(env.hostProgram, "tavrel-relauncher");
  const auto config = StoragePaths::config().parent_path();
  env.unitFile = config / "systemd" / "user" / std::string(kServiceName);
  env.autostartFile = config / "autostart" / "quolm.TavrelMac.relaunch.desktop";
  env.run = [](const std::vector<std::string>& arguments) { return runProgram(arguments, {.waitSeconds = 20.0}); };
  env.userManagerRuns = [run = env.run] {
    const auto answer = run({"systemctl", "--user", "show-environment"});
    return answer.outcome == ProgramRun::Outcome::exited && answer.exitCode == 0;
  };
  env.startHelper = [](const std::vector<std::string>& arguments) {
    return spawnProgram(arguments, {.ownSession = true});
  };
  env.stopHelpers = [] {
    const auto home = tavrel::Environment::variable("TAVREL_HOME");
    for (const auto& helper : ProcessTable::withProgramName("tavrel-relauncher")) {
      if (ProcessTable::variable(helper.environment, "TAVREL_HOME") == home) ProcessTable::terminate(helper.pid);
    }
  };
  env.log = [](const std::string& line) { TavrelLogSink::emit("%@", line); };
  return env;
}

bool CrashRelaunchAgent::ours(const std::filesystem::path& file) const {
  const auto bytes = AtomicFile::read(file, 64 * 1024);
  return bytes && std::string(bytes->begin(), bytes->end()).find(kRegistrationMarker) != std::string::npos;
}

std::optional<std::string> CrashRelaunchAgent::writeFile(const std::filesystem::path& file, const std::string& text) {
  if (!StoragePaths::ensureDirectory(file.parent_path(), 0700)) {
    return "the folder " + file.parent_path().string() + " could not be made";
  }
  const auto written = AtomicFile::write(file, asBytes(text), 0644);
  if (!written) return file.string() + " could not be written: " + written.error().description();
  return std::nullopt;
}

std::optional<std::string> CrashRelaunchAgent::systemctl(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"systemctl", "--user"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const ProgramRun answer = env_.run(command);
  if (answer.outcome == ProgramRun::Outcome::exited && answer.exitCode == 0) return std::nullopt;
  std::string said = "systemctl --user";
  for (const auto& argument : arguments) said += " " + argument;
  return said + (answer.outcome == ProgramRun::Outcome::exited
                     ? " failed with status " + std::to_string(answer.exitCode)
                 : answer.outcome == ProgramRun::Outcome::notStarted ? " could not be run"
                                                                     : " did not finish");
}

std::optional<std::string> CrashRelaunchAgent::registerCrashRelaunchAgent() {
  if (env_.defaults) (void)env_.defaults->setString(kBundlePathKey, env_.hostProgram.string());
  if (!env_.helperProgram) {
    return "tavrel-relauncher is not installed beside " + env_.hostProgram.string();
  }
  if (env_.userManagerRuns && env_.userManagerRuns()) {
    if (auto failed = writeFile(env_.unitFile, unitText(*env_.helperProgram))) return failed;
    if (auto failed = systemctl({"daemon-reload"})) return failed;
    if (auto failed = systemctl({"enable", "--now", std::string(kServiceName)})) return failed;
    // One registration at a time: an autostart entry of an earlier login without systemd goes.
    if (ours(env_.autostartFile)) (void)FileLanding::remove(env_.autostartFile);
    return std::nullopt;
  }
  if (auto failed = writeFile(env_.autostartFile, autostartText(*env_.helperProgram))) return failed;
  // The entry runs it from the next login on; this login gets it now. A helper already running
  // for this user keeps the watch and the new one leaves.
  if (env_.startHelper && !env_.startHelper({env_.helperProgram->string()})) {
    return env_.helperProgram->string() + " could not be started";
  }
  return std::nullopt;
}

std::optional<std::string> CrashRelaunchAgent::unregisterCrashRelaunchAgent() {
  std::optional<std::string> failure;
  if (ours(env_.unitFile)) {
    if (env_.userManagerRuns && env_.userManagerRuns())
      failure = systemctl({"disable", "--now", std::string(kServiceName)});
    if (const auto removed = FileLanding::remove(env_.unitFile); !removed && !failure) {
      failure = env_.unitFile.string() + " could not be removed: " + removed.error().description();
    }
    if (env_.userManagerRuns && env_.userManagerRuns()) (void)systemctl({"daemon-reload"});
  }
  if (ours(env_.autostartFile)) {
    if (const auto removed = FileLanding::remove(env_.autostartFile); !removed && !failure) {
      failure = env_.autostartFile.string() + " could not be removed: " + removed.error().description();
    }
  }
  if (env_.stopHelpers) env_.stopHelpers();
  return failure;
}

void CrashRelaunchAgent::apply() {
  const bool enabled = !env_.defaults || env_.defaults->boolValue(kEnabledKey).value_or(true);
  const auto log = [&](const std::string& line) {
    if (env_.log) env_.log(line);
  };
  if (!enabled) {
    const auto failed = unregisterCrashRelaunchAgent();
    log(failed ? "TavrelMac:crash relaunch agent could not be removed \u2014 " + *failed
               : "TavrelMac:crash relaunch agent off");
    return;
  }
  const auto failed = registerCrashRelaunchAgent();
  if (failed) {
    log("TavrelMac:crash relaunch agent not registered \u2014 " + *failed);
  } else {
    log(std::string("TavrelMac:crash relaunch agent registered as ") +
        (ours(env_.unitFile) && !ours(env_.autostartFile) ? "a systemd user service" : "an autostart entry"));
  }
}

}  // namespace tavrel
