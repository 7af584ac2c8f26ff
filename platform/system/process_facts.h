#pragma once

#include <filesystem>

namespace tavrel {

// Facts about this process and the programs it may start.
struct ProcessFacts {
  // This process's identifier.
  static int processId();
  // True when `program` is a regular file this process may run.
  static bool isExecutable(const std::filesystem::path& program);

  ProcessFacts() = delete;
};

}  // namespace tavrel
