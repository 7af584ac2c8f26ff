#pragma once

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

}  // namespace tavrel
