#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/private_pipewire.h"

namespace tavrel::testing {

// The real desktop portal front end (xdg-desktop-portal) on a PrivatePipeWire's session bus,
// with the tests' own back end (tests/portal/portal_test_backend.cpp) as the desktop's: it
// casts one painted PipeWire stream per monitor, answers the person's dialog as the test says
// (setAnswer) and logs every call it gets. Everything ends, by pid, with the object.
class PrivatePortal {
 public:
  struct Monitor {
    int width = 640;
    int height = 480;
    int x = 0;
    int y = 0;
  };
  struct Options {
    std::vector<Monitor> monitors{Monitor{}};
    bool input = true;           // offer RemoteDesktop
    std::string colour = "2060c0";
    std::string answer = "grant";  // grant, refuse or silent
  };

  // Everything goes in `folder`, which must outlive the object. An error text when a program is
  // missing or did not come up in time.
  static std::expected<PrivatePortal, std::string> start(const std::filesystem::path& folder, const Options& options);

  PrivatePortal(PrivatePortal&&) noexcept = default;
  PrivatePortal& operator=(PrivatePortal&&) noexcept = default;
  ~PrivatePortal();

  const std::string& busAddress() const { return pipewire_->busAddress(); }
  PrivatePipeWire& pipewire() const { return *pipewire_; }
  // For a child on this desktop: its bus, PipeWire and folders, as a Wayland session that is
  // not GNOME (the host program).
  EnvironmentOverrides environment() const;

  // How the back end answers the next dialog: "grant", "refuse" or "silent".
  void setAnswer(const std::string& answer) const;
  // The back end's log lines so far.
  std::vector<std::string> log() const;
  // Waits (up to `seconds`) for a log line at index `from` or later that starts with `prefix`.
  std::optional<std::string> awaitLog(const std::string& prefix, std::size_t from = 0, double seconds = 15.0) const;
  // What the front end printed, for failure messages.
  std::string frontEndLog() const;

 private:
  PrivatePortal() = default;

  std::unique_ptr<PrivatePipeWire> pipewire_;
  std::filesystem::path folder_;
  ChildProcess backend_;
  ChildProcess portal_;  // declared last: ends first
};

}  // namespace tavrel::testing
