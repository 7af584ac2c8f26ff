#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/missing_part.h"
#include "tests/support/private_pipewire.h"
#include "tests/support/temp_dir.h"

namespace tavrel::testing {

// A GNOME compositor of a test's own: mutter headless (no GPU, no X11) with virtual monitors,
// on the session bus, XDG_RUNTIME_DIR and HOME of a PrivatePipeWire, which it casts the screen
// through. Once started it owns org.gnome.Mutter.ScreenCast, .RemoteDesktop and .DisplayConfig
// on that bus and listens on its Wayland socket. Everything ends, by pid, with the object.
class PrivateMutter {
 public:
  struct MonitorSize {
    int width = 1920;
    int height = 1080;
  };

  // Everything goes in `folder`, which must outlive the object. An error text (with the tail of
  // mutter's log when it ran) when a program is missing or a part did not come up in time.
  static std::expected<PrivateMutter, std::string> start(const std::filesystem::path& folder, int width = 1920,
                                                         int height = 1080);
  // One virtual monitor per size, named "Meta-0", "Meta-1"... in this order.
  static std::expected<PrivateMutter, std::string> start(const std::filesystem::path& folder,
                                                         const std::vector<MonitorSize>& monitors);

  PrivateMutter(PrivateMutter&&) noexcept = default;
  PrivateMutter& operator=(PrivateMutter&&) noexcept = default;
  ~PrivateMutter();

  // The session bus mutter is on ("unix:path=...").
  const std::string& busAddress() const { return pipewire_->busAddress(); }
  const std::filesystem::path& runtimeDir() const { return pipewire_->runtimeDir(); }
  // The socket's name in runtimeDir(), e.g. "wayland-0" (WAYLAND_DISPLAY).
  const std::string& waylandDisplay() const { return waylandDisplay_; }
  // The PipeWire socket the screen casts go through (PIPEWIRE_REMOTE).
  std::string pipewireRemote() const { return pipewire_->remote(); }
  // For a child that runs on this desktop as a GNOME Wayland client (GDK_BACKEND=wayland).
  EnvironmentOverrides environment() const;
  PrivatePipeWire& pipewire() const { return *pipewire_; }

  // What mutter printed; the last `lines` lines of it, for a failure message.
  const std::filesystem::path& logFile() const { return log_; }
  std::string logTail(int lines = 30) const;
  // False once mutter has ended (crashed).
  bool running() { return mutter_.running(); }
  // Kills mutter at once (SIGKILL), as a crash would, and waits until it has ended; its bus and
  // PipeWire stay. False when it could not be killed or did not end.
  bool crash();

 private:
  PrivateMutter() = default;

  std::unique_ptr<PrivatePipeWire> pipewire_;
  std::filesystem::path folder_;
  std::filesystem::path log_;
  std::string waylandDisplay_;
  ChildProcess mutter_;  // declared last: ends first, before the bus and PipeWire it uses
};

// One private mutter for a whole test suite: start() from SetUpTestSuite, stop() from
// TearDownTestSuite; mutter() is null when it could not start, and failure() says why.
class SuiteMutter {
 public:
  void start(const std::vector<PrivateMutter::MonitorSize>& monitors = {{}});
  void stop();
  PrivateMutter* mutter() const { return mutter_.get(); }
  const std::string& failure() const { return failure_; }
  // The suite's own folder, for the files its tests write.
  std::filesystem::path folder() const { return folder_->path(); }

 private:
  std::unique_ptr<TempDir> folder_;
  std::unique_ptr<PrivateMutter> mutter_;
  std::string failure_;
};

}  // namespace tavrel::testing

// For a test's SetUp: ends the test when the suite's mutter did not start, as a failure with
// the reason under CI=true and as a skip elsewhere (a machine without mutter).
#define TAVREL_REQUIRE_SUITE_MUTTER(suite) \
  do {                                     \
    if (!(suite).mutter()) TAVREL_MISSING_PART() << (suite).failure(); \
  } while (false)
