#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavrel {

struct SpawnOptions {
  // Waits for the child; a child that could not run its program then counts as not started.
  // Otherwise the child is reaped in the background.
  bool waitForExit = false;
  // The child leads a session of its own, so it outlives this process's terminal.
  bool ownSession = false;
};

// Starts argv[0] (looked up on PATH when it has no slash) with exactly these arguments: no
// shell, standard input from /dev/null. False when it could not be started.
bool spawnProgram(const std::vector<std::string>& argv, SpawnOptions options = {});

// How a program started by runProgram ended, as far as it was waited for.
struct ProgramRun {
  enum class Outcome {
    notStarted,  // the program could not be found or started
    exited,      // it ended by itself; `exitCode` holds its status
    signalled,   // a signal ended it
    running,     // it still ran when the wait was over; it is reaped in the background
  };
  Outcome outcome = Outcome::notStarted;
  int exitCode = -1;
  bool operator==(const ProgramRun&) const = default;
};

struct RunOptions {
  // How long to wait for the program to end.
  double waitSeconds = 10.0;
  // The folders (":"-separated, as PATH) to look argv[0] up in when it has no slash; this
  // process's PATH when none.
  std::optional<std::string> searchPath;
};

// Starts argv[0] with exactly these arguments (no shell, standard input from /dev/null) and
// waits a bounded time for it to end. Blocks: never on the main actor.
ProgramRun runProgram(const std::vector<std::string>& argv, const RunOptions& options);

// The program file that `program` names: itself when it holds a slash, else the first
// executable file of that name in the folders of `searchPath`; none when there is none.
std::optional<std::string> findProgram(const std::string& program, const std::string& searchPath);

}  // namespace tavrel
