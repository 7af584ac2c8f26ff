#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/private_pipewire.h"

namespace tavrel::testing {

// A wlroots desktop of a test's own: Sway headless (WLR_BACKENDS=headless, the software
// renderer, no X bridge) with one output, on a PrivatePipeWire's session bus and runtime folder,
// with its desktop portal: xdg-desktop-portal-wlr (set to share that output without asking) and
// the real xdg-desktop-portal front end. Sway will not run as root: as root it runs as
// "nobody", which then owns the runtime folder. Everything ends, by pid, with the object.
class PrivateSway {
 public:
  static constexpr const char* kOutput = "HEADLESS-1";

  // Everything goes in `folder`, which must outlive the object. An error text when a program is
  // missing or a part did not come up in time.
  static std::expected<PrivateSway, std::string> start(const std::filesystem::path& folder, int width = 640,
                                                       int height = 480);

  PrivateSway(PrivateSway&&) noexcept = default;
  PrivateSway& operator=(PrivateSway&&) noexcept = default;
  ~PrivateSway();

  const std::string& busAddress() const { return pipewire_->busAddress(); }
  const std::string& waylandDisplay() const { return waylandDisplay_; }
  // For a child on this desktop (a Wayland client, the host program).
  EnvironmentOverrides environment() const;
  // What the portal's back end for wlroots printed, for failure messages and for telling why it
  // cast nothing.
  std::string portalBackendLog() const;
  std::string swayLog() const;

 private:
  PrivateSway() = default;

  std::unique_ptr<PrivatePipeWire> pipewire_;
  std::filesystem::path folder_;
  std::string waylandDisplay_;
  ChildProcess sway_;
  ChildProcess backend_;
  ChildProcess portal_;  // declared last: ends first
};

}  // namespace tavrel::testing
