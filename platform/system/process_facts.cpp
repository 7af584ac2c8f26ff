#include "platform/system/process_facts.h"

#include <unistd.h>

#include <system_error>

namespace tavrel {

int ProcessFacts::processId() { return static_cast<int>(::getpid()); }

bool ProcessFacts::isExecutable(const std::filesystem::path& program) {
  std::error_code error;
  return std::filesystem::is_regular_file(program, error) && ::access(program.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> ProcessFacts::executablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

}  // namespace tavrel
