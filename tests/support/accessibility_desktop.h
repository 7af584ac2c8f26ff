#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/private_mutter.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"

namespace tavrel::testing {

// A desktop of a test's own with an accessibility bus: Xvfb, a private session bus, the
// accessibility bus launcher (with its registry) on it, private HOME and XDG_RUNTIME_DIR
// under `folder`, and the GTK 3 test application (tests/support/a11y_menu_app.py) once asked.
// Or the same on a headless GNOME Wayland session of its own (a PrivateMutter, on whose bus
// the launcher runs), where the application is a Wayland client that fills the monitor.
// Everything ends, by pid, when it is destroyed.
class AccessibilityDesktop {
 public:
  // An error text when a part is not installed or did not start.
  static std::expected<AccessibilityDesktop, std::string> start(const std::filesystem::path& folder);
  static std::expected<AccessibilityDesktop, std::string> startWayland(const std::filesystem::path& folder,
                                                                       int width = 1280, int height = 800);

  // The X display's name, or on Wayland the Wayland display's.
  const std::string& displayName() const { return mutter_ ? mutter_->waylandDisplay() : xvfb_->displayName(); }
  // The compositor on Wayland; null on X.
  PrivateMutter* mutter() const { return mutter_.get(); }
  // The accessibility bus's address, for AtspiBus::connect.
  const std::string& busAddress() const { return busAddress_; }
  // What a program on this desktop needs in its environment.
  EnvironmentOverrides environment() const;

  // Starts the test application and waits for it to say it is ready.
  bool startApp();
  int appPid() const { return app_.pid(); }
  // Writes one command for the application (see the script).
  void command(const std::string& line);
  // Waits up to `seconds` for the application to print `line` (counting from the start).
  bool awaitLine(const std::string& line, double seconds = 10.0) const;
  std::string output() const;

 private:
  AccessibilityDesktop() = default;
  // Starts the launcher with environment() and waits for its bus.
  std::optional<std::string> startLauncher();

  std::filesystem::path folder_;
  std::optional<XvfbServer> xvfb_;
  std::optional<PrivateSessionBus> sessionBus_;
  std::unique_ptr<PrivateMutter> mutter_;
  ChildProcess launcher_;
  std::string busAddress_;
  ChildProcess app_;
};

// The desktop with the test application, shared by the tests of one suite: SetUpTestSuite
// starts it, TearDownTestSuite ends it, and each test skips with the reason when it did not start.
class SuiteAccessibilityDesktop {
 public:
  // On Xvfb, or with `wayland` on a headless GNOME Wayland session.
  void start(bool wayland = false);
  void stop();
  AccessibilityDesktop* desktop() const { return desktop_.get(); }
  const std::optional<std::string>& skipReason() const { return skipReason_; }

 private:
  std::unique_ptr<TempDir> folder_;
  std::unique_ptr<AccessibilityDesktop> desktop_;
  std::optional<std::string> skipReason_;
};

}  // namespace tavrel::testing
