// The host program hosting a Wayland desktop that is not GNOME through the real desktop portal
// front end, over the tests' own back end (which paints its stream and logs the calls it gets):
// the host picks the portal and says so, the reference client sees the painted stream and its
// clicks and typing reach the portal; a person who refuses the dialog is told of a refusal, and
// the host keeps running.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/program_runs.h"
#include "tests/support/private_mutter.h"
#include "tests/support/private_portal.h"
#include "tests/support/private_sway.h"
#include "tests/support/wayland_paint_app.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using testing::HostProgram;

class PortalWaylandProgram : public ::testing::Test {
 protected:
  // `listens`: the host is to start hosting (it listens for clients only then).
  void startDesktop(const std::string& answer, bool listens = true) {
    auto started = testing::PrivatePortal::start(
        dir.path() / "desktop", {.monitors = {{1280, 800, 0, 0}}, .input = true, .colour = "2060c0", .answer = answer});
    if (!started) {
      if (testing::runningUnderContinuousIntegration()) FAIL() << started.error();
      GTEST_SKIP() << started.error();
    }
    portal.emplace(std::move(*started));
    host.emplace(dir.path() / "home", dir.path(), HostProgram::Options{.environment = portal->environment()});
    if (!listens) return;
    port = host->port();
    ASSERT_TRUE(port) << host->log() << portal->frontEndLog();
  }

  std::vector<std::string> viewer(const std::vector<std::string>& extra) {
    std::vector<std::string> arguments = {"127.0.0.1", std::to_string(*port), "--identity", identity.string(),
                                          "--name", "Test Phone"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  std::string calls() const {
    std::string text;
    for (const auto& line : portal->log()) text += line + "\n";
    return text;
  }

  testing::TempDir dir;
  std::filesystem::path identity = dir.path() / "identity";
  std::optional<testing::PrivatePortal> portal;
  std::optional<HostProgram> host;
  std::optional<std::uint16_t> port;
};

TEST_F(PortalWaylandProgram, ClientSeesThePortalsStreamAndDrivesIt) {
  startDesktop("grant");
  if (!portal) return;
  EXPECT_TRUE(host->logShows("TavrelMac: host starting (Wayland through the desktop portal, wayland-portal-test)"))
      << host->log();
  EXPECT_TRUE(host->logShows("TavrelMac: this Wayland session is shared through the desktop portal (screen casts and "
                             "remote input"))
      << host->log();
  testing::pairNearby(*host, *port, identity, dir.path() / "pair.out");
  const auto script = dir.path() / "input.txt";
  std::ofstream(script) << "wait 500\nmove 300 200\nclick left\nwait 100\ntext \"hi\"\n";
  testing::ClientProgram phone(dir.path() / "phone.out",
                               viewer({"--seconds", "20", "--pixel", "25%,25%", "--pixel", "75%,75%", "--input",
                                       script.string()}));
  const auto first = phone.until([&]() -> std::optional<testing::DecodedPicture> {
    for (const auto& picture : phone.pictures()) {
      bool all = !picture.colours.empty();
      for (std::uint32_t seen : picture.colours) all = all && testing::coloursNear(seen, 0x2060c0);
      if (all) return picture;
    }
    return std::nullopt;
  }, 30s);
  ASSERT_TRUE(first) << phone.out() << host->log() << calls();
  EXPECT_EQ(first->size, "1280x800");
  EXPECT_TRUE(portal->awaitLog("NotifyPointerButton 272 1", 0, 30.0)) << calls() << host->log();
  const auto log = portal->log();
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [](const std::string& line) {
                           return line.starts_with("NotifyPointerMotionAbsolute ") && line.ends_with(" 300 200");
                         }),
            log.end())
      << calls();
  // The client types by key codes: "h" and "i" are the evdev keys 35 and 23.
  EXPECT_TRUE(portal->awaitLog("NotifyKeyboardKeycode 35 1", 0, 30.0)) << calls();
  EXPECT_TRUE(portal->awaitLog("NotifyKeyboardKeycode 23 1", 0, 30.0)) << calls();
  phone.stop();
  EXPECT_EQ(phone.exitCode(), std::optional<int>(0)) << phone.out() << host->log();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

// The person refuses the dialog: the host does not start hosting for want of permission (the
// refusal comes before or after its first check, whichever the dialog's speed makes it), not
// for a failed capture, and keeps running until it is asked to end.
TEST_F(PortalWaylandProgram, ARefusedDialogIsReportedAsARefusal) {
  startDesktop("refuse", /*listens=*/false);
  if (!portal) return;
  ASSERT_TRUE(portal->awaitLog("Start asked refused")) << calls();
  EXPECT_TRUE(host->logShows("hosting not started")) << host->log();
  const std::string log = host->log();
  EXPECT_TRUE(log.find("not permitted") != std::string::npos || log.find("screen recording REFUSED") != std::string::npos)
      << log;
  EXPECT_EQ(log.find("Pipeline failed"), std::string::npos) << log;
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

// Headless Sway: the host picks the desktop portal, says that input is not available on this
// desktop, and shows the screen: the client sees the window painted on it. Where the portal's
// wlroots back end cannot cast (no render node, see PortalDesktopTest), the host has no display
// to show and says it waits for one, running on.
TEST(SwayProgram, TheHostShowsASwayDesktopWithoutInput) {
  testing::TempDir dir;
  auto sway = testing::PrivateSway::start(dir.path() / "sway", 1280, 800);
  if (!sway) {
    if (testing::runningUnderContinuousIntegration()) FAIL() << sway.error();
    GTEST_SKIP() << sway.error();
  }
  auto window = testing::WaylandPaintApp::start(sway->environment(), dir.path() / "window", {.colour = "2060c0"});
  ASSERT_TRUE(window) << window.error() << sway->swayLog();
  HostProgram host(dir.path() / "home", dir.path(), HostProgram::Options{.environment = sway->environment()});
  EXPECT_TRUE(host.logShows("TavrelMac: host starting (Wayland through the desktop portal, " + sway->waylandDisplay() +
                            ")"))
      << host.log();
  EXPECT_TRUE(host.logShows("(screen casts only) — input is not available on this desktop; the screen is still shown"))
      << host.log();
  // Hosting starts on the desktop's monitor, or waits for one when nothing is cast.
  const bool waits = host.until([&]() -> std::optional<bool> {
                           if (host.log().find("hosting found no display") != std::string::npos) return true;
                           if (testing::listeningPort(host.log())) return false;
                           return std::nullopt;
                         }).value_or(false);
  if (waits) {
    EXPECT_FALSE(std::filesystem::exists("/dev/dri"));
    EXPECT_NE(sway->portalBackendLog().find("unable to receive a valid format"), std::string::npos)
        << sway->portalBackendLog();
    EXPECT_EQ(host.terminate(), 0) << host.log();
    return;
  }
  const auto port = host.port();
  ASSERT_TRUE(port) << host.log() << sway->portalBackendLog();
  const auto identity = dir.path() / "identity";
  testing::pairNearby(host, *port, identity, dir.path() / "pair.out");
  testing::ClientProgram phone(dir.path() / "phone.out",
                               {"127.0.0.1", std::to_string(*port), "--identity", identity.string(), "--name",
                                "Test Phone", "--seconds", "20", "--pixel", "25%,25%", "--pixel", "75%,75%"});
  const auto seen = phone.until([&]() -> std::optional<testing::DecodedPicture> {
    for (const auto& picture : phone.pictures()) {
      bool all = !picture.colours.empty();
      for (std::uint32_t colour : picture.colours) all = all && testing::coloursNear(colour, 0x2060c0);
      if (all) return picture;
    }
    return std::nullopt;
  }, 30s);
  ASSERT_TRUE(seen) << phone.out() << host.log() << sway->portalBackendLog();
  EXPECT_EQ(seen->size, "1280x800");
  phone.stop();
  EXPECT_EQ(host.terminate(), 0) << host.log();
}

}  // namespace
}  // namespace tavrel
