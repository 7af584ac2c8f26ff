#pragma once

#include <filesystem>
#include <optional>

namespace tavrel {

// Facts about this process and the programs it may start.
struct ProcessFacts {
  // This process's identifier.
  static int processId();
  // True when `program` is a regular file this process may run.
  static bool isExecutable(const std::filesystem::path& program);
  // The program file this process runs; none when the system does not say.
  static std::optional<std::filesystem::path> executablePath();

  ProcessFacts() = delete;
};

}  // namespace tavrel
