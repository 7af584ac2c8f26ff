#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tavrel::testing {

// A private X server whose frame buffer can grow, for the tests of displays the host makes:
// Xorg with the dummy video driver on a display number nobody uses, with a configuration the
// test writes (one dummy output, a large `Virtual` size, no input devices) in a folder of its
// own, with its own log file. Started on construction and ended on destruction. It does not
// reset when its last client leaves.
class XorgDummyServer {
 public:
  struct Options {
    // The largest frame buffer the server may grow to, in pixels.
    int virtualWidth = 8192;
    int virtualHeight = 8192;
    // Video memory for that frame buffer, in kB.
    int videoRamKb = 4 * 8192 * 8192 / 1024 + 1024;
  };

  // nullopt when Xorg or the dummy driver is not installed, or the server did not answer
  // within `timeoutSeconds`.
  static std::optional<XorgDummyServer> start(const Options& options, double timeoutSeconds = 15.0);
  static std::optional<XorgDummyServer> start() { return start(Options{}); }

  XorgDummyServer(XorgDummyServer&&) noexcept = default;
  XorgDummyServer& operator=(XorgDummyServer&&) noexcept = default;
  ~XorgDummyServer();

  // ":N", for XOpenDisplay or DISPLAY.
  const std::string& displayName() const { return name_; }
  int displayNumber() const { return number_; }
  EnvironmentOverrides environment() const { return {"DISPLAY=" + name_}; }
  CommandResult run(const std::vector<std::string>& argv, double timeoutSeconds = 10.0) const {
    return runCommand(argv, environment(), timeoutSeconds);
  }

 private:
  XorgDummyServer(std::unique_ptr<TempDir> folder, ChildProcess process, int number)
      : folder_(std::move(folder)), process_(std::move(process)), number_(number), name_(":" + std::to_string(number)) {}

  std::unique_ptr<TempDir> folder_;
  ChildProcess process_;
  int number_ = 0;
  std::string name_;
};

}  // namespace tavrel::testing
