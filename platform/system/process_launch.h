#pragma once

#include <expected>
#include <string>

#include "platform/system/process_table.h"

namespace tavrel {

struct LaunchError {
  enum class Code {
    missingProgram,  // the program file is not there, or may not be run
    notStarted,      // the system refused to start it
  };
  Code code = Code::notStarted;
  std::string program;
  std::string detail;
  std::string description() const;
  bool operator==(const LaunchError&) const = default;
};

// Starts a program again the way a process table entry says it was started: the same program
// file, arguments, environment and working folder (the home folder when that one is gone), as
// the leader of a session of its own, with default signal handling and standard input from
// /dev/null. It stays this process's child, so its end can be told (ProcessExitWatch reaps it).
struct ProcessLaunch {
  // The new process's identifier.
  static std::expected<int, LaunchError> start(const ProcessEntry& how);

  ProcessLaunch() = delete;
};

}  // namespace tavrel
