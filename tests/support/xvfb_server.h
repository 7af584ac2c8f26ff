#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace tavrel::testing {

// A private X server for one test: Xvfb on a display number nobody uses, started on
// construction and ended (with everything it started) on destruction. It does not reset when
// its last client leaves, so what a command-line tool sets (a RandR monitor) stays.
class XvfbServer {
 public:
  struct Options {
    int width = 1280;
    int height = 800;
    int depth = 24;
    std::vector<std::string> extraArguments;
  };

  // nullopt when Xvfb is not installed or did not answer within `timeoutSeconds`.
  static std::optional<XvfbServer> start(const Options& options, double timeoutSeconds = 10.0);
  static std::optional<XvfbServer> start() { return start(Options{}); }

  // ":N", for XOpenDisplay or DISPLAY.
  const std::string& displayName() const { return name_; }
  int displayNumber() const { return number_; }
  // {"DISPLAY=:N"} for child programs.
  EnvironmentOverrides environment() const { return {"DISPLAY=" + name_}; }
  // Runs a program (xrandr, xdpyinfo...) against this server.
  CommandResult run(const std::vector<std::string>& argv, double timeoutSeconds = 10.0) const {
    return runCommand(argv, environment(), timeoutSeconds);
  }

 private:
  XvfbServer(ChildProcess process, int number)
      : process_(std::move(process)), number_(number), name_(":" + std::to_string(number)) {}

  ChildProcess process_;
  int number_;
  std::string name_;
};

}  // namespace tavrel::testing
