#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavrel {

// One process of this user as the process table shows it: what is needed to start the same
// program again the way it was started.
struct ProcessEntry {
  int pid = 0;
  std::string executable;                // the program file it runs (absolute)
  std::vector<std::string> arguments;    // its whole argument list, argv[0] first
  std::vector<std::string> environment;  // "NAME=value" each
  std::string directory;                 // its working folder
  double launched = 0;                   // wall-clock start, seconds since 2001-01-01 UTC
  bool operator==(const ProcessEntry&) const = default;
};

// The system's process table (/proc), limited to processes of this user that are still running
// (not zombies). Each call is one fresh look; safe from any thread.
struct ProcessTable {
  // Every such process whose program file's name is `programName`, by ascending pid.
  static std::vector<ProcessEntry> withProgramName(const std::string& programName);
  // That one process; none when it is gone, is not this user's, or cannot be read (as for a
  // moment while it execs).
  static std::optional<ProcessEntry> entry(int pid);
  // Asks one process of this user to end (SIGTERM); false when there is no such process.
  static bool terminate(int pid);
  // The value of `name` in an environment list; none when it is not there.
  static std::optional<std::string> variable(const std::vector<std::string>& environment, std::string_view name);

  ProcessTable() = delete;
};

}  // namespace tavrel
