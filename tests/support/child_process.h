#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::testing {

// Environment additions for a child, "NAME=value" each, on top of this process's own.
using EnvironmentOverrides = std::vector<std::string>;

struct CommandResult {
  int exitCode = -1;  // -1 when it did not exit normally (killed, timed out, not started)
  bool timedOut = false;
  std::string output;  // standard output
  std::string errors;  // standard error
  // "exit 1: <stderr>" style summary for failure messages.
  std::string summary() const;
};

// Runs a program (looked up in PATH) to its end; one that outlives the timeout is killed.
CommandResult runCommand(const std::vector<std::string>& argv, const EnvironmentOverrides& environment = {},
                         double timeoutSeconds = 10.0);

// A program running in the background. Destruction ends it (SIGTERM, then SIGKILL after a
// grace period) and reaps it, so a failing test cannot leave it behind; and it is killed
// when this process dies without that (start it from the test's own thread: the kernel ties
// it to the starting thread).
class ChildProcess {
 public:
  ChildProcess() = default;
  // nullopt when the program could not be started.
  static std::optional<ChildProcess> start(const std::vector<std::string>& argv,
                                           const EnvironmentOverrides& environment = {});
  // The same, with the program's standard output on `outFd` (which the caller keeps).
  static std::optional<ChildProcess> startWithOutput(const std::vector<std::string>& argv, int outFd);

  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess() { stop(); }

  pid_t pid() const { return pid_; }
  // True while it runs (reaps it when it has ended).
  bool running();
  void stop(double graceSeconds = 3.0);
  // Asks it to end (SIGTERM to its process group) and waits up to `graceSeconds`: its exit
  // code, or -1 when a signal ended it or it had to be killed. The wait is for the whole exit:
  // in the sanitized test build the leak scan at exit, on a loaded machine, can take longer than
  // the program's own stop (tests that hold the program to its stop time read its log for it).
  int terminate(double graceSeconds = 30.0);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// A server started with the line it prints on its standard output once it is ready (a display
// number, a bus address); nullopt when it could not start, ended first, or said nothing for
// `timeoutSeconds`.
struct ReadyChild {
  ChildProcess process;
  std::string line;  // without its newline
};
std::optional<ReadyChild> startAndAwaitReadyLine(const std::vector<std::string>& argv, double timeoutSeconds);

// Where `program` is: in PATH, or in the sbin folders (ip and the daemons live there even
// when a caller's PATH leaves them out). Children are started by this full path.
std::optional<std::string> programPath(const std::string& program);

}  // namespace tavrel::testing
