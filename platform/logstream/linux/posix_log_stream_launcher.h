#pragma once

#include "platform/logstream/log_stream_process.h"

namespace tavrel {

// Children through posix_spawn with an argument vector; one reader thread per child polls its
// two pipes (and, where the kernel offers it, a pidfd, so that a grandchild holding the pipes
// open cannot hide the child's exit), then reaps it and reports its status.
class PosixLogStreamLauncher final : public LogStreamLauncher {
 public:
  std::expected<std::unique_ptr<LogStreamProcess>, std::error_code> launch(
      const std::filesystem::path& program, const std::vector<std::string>& arguments,
      LogStreamProcessHandlers handlers) override;
  // Reads /proc/<pid>/exe.
  std::optional<std::filesystem::path> executablePath(int pid) const override;
  bool sendTerminate(int pid) override;
};

}  // namespace tavrel
