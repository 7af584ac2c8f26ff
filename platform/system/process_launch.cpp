#include "platform/system/process_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

namespace tavrel {
namespace {

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string LaunchError::description() const {
  switch (code) {
    case Code::missingProgram:
      return "the program " + program + " is missing or may not be run" + (detail.empty() ? "" : ": " + detail);
    case Code::notStarted:
      return "the program " + program + " could not be started: " + detail;
  }
  return detail;
}

std::expected<int, LaunchError> ProcessLaunch::start(const ProcessEntry& how) {
  if (how.executable.empty() || ::access(how.executable.c_str(), X_OK) != 0) {
    return std::unexpected(LaunchError{LaunchError::Code::missingProgram, how.executable,
                                       how.executable.empty() ? "no program named" : std::strerror(errno)});
  }
  std::vector<std::string> arguments = how.arguments;
  if (arguments.empty()) arguments.push_back(how.executable);
  auto argv = pointers(arguments);
  auto envp = pointers(how.environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The folder it ran in, else its home folder, else the root.
  std::error_code error;
  std::string directory = "/";
  if (!how.directory.empty() && std::filesystem::is_directory(how.directory, error)) {
    directory = how.directory;
  } else if (auto home = ProcessTable::variable(how.environment, "HOME")) {
    directory = *home;
  }
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // This process's blocked and ignored signals are its own business, not the program's.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = -1;
  const int failed = posix_spawn(&child, how.executable.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0)
    return std::unexpected(LaunchError{LaunchError::Code::notStarted, how.executable, std::strerror(failed)});
  return static_cast<int>(child);
}

}  // namespace tavrel
