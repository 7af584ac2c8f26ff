#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavrel {

// What a running child reports. Every handler may run on a thread of the launcher's own (never
// the owner's queue); the output handlers of one child run one at a time, in the order the bytes
// arrived, and `terminated` runs once after the last of them.
struct LogStreamProcessHandlers {
  std::function<void(std::string_view chunk)> standardOutput;
  std::function<void(std::string_view chunk)> standardError;
  // The child's exit code, or the number of the signal that ended it; the child is reaped.
  std::function<void(int status)> terminated;
};

// One child process streaming log lines on its standard output.
//
// Destroying the object stops every handler and sends the child SIGTERM when it is still
// running; the child is still reaped in the background, so none is left a zombie.
class LogStreamProcess {
 public:
  virtual ~LogStreamProcess() = default;
  virtual int pid() const = 0;
  // Sends SIGTERM unless the child has already exited. Does not wait.
  virtual void terminate() = 0;
};

// Starts log-streaming children and looks after stale ones of earlier runs. Safe from any thread.
class LogStreamLauncher {
 public:
  virtual ~LogStreamLauncher() = default;

  // Runs `program` (an absolute path, run directly with this argument vector, never through a
  // shell) with standard input from the null device and standard output and error into pipes.
  virtual std::expected<std::unique_ptr<LogStreamProcess>, std::error_code> launch(
      const std::filesystem::path& program, const std::vector<std::string>& arguments,
      LogStreamProcessHandlers handlers) = 0;

  // The executable a process id runs now, or nullopt when that cannot be read.
  virtual std::optional<std::filesystem::path> executablePath(int pid) const = 0;
  // Sends SIGTERM to a process id; false when it could not be sent.
  virtual bool sendTerminate(int pid) = 0;

  // The real launcher of this platform (posix_spawn with pipes on Linux).
  static LogStreamLauncher& system();
};

}  // namespace tavrel
