// The host program hosting a GNOME Wayland session of the test's own (headless mutter): it
// picks the compositor's remote-desktop interfaces and says so, the reference client sees what
// a Wayland window painted and later its repaint, and drives it: a click and typed text arrive
// at the window; a client that draws the pointer itself is sent its shape and place. Fill the
// Screen makes a virtual monitor of the phone's shape, which the client
// sees, and gives it back. Hide Screen is refused there, since a headless session has no screen
// whose colours could be darkened, and the client keeps seeing the window. With the
// session's accessibility bus, the client reads a Wayland application's menus and presses one
// of its items.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/accessibility/linux/atspi_desktop.h"
#include "platform/display/sim/sim_display_registry.h"
#include "platform/input/linux/mutter_event_poster.h"
#include "tests/e2e/program_runs.h"
#include "tests/support/accessibility_desktop.h"
#include "tests/support/private_mutter.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wayland_paint_app.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

constexpr int kDesktopWidth = 1280;
constexpr int kDesktopHeight = 800;

using testing::HostProgram;

std::string paintAppLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

class GnomeWaylandProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::PrivateMutter::start(dir.path() / "desktop", kDesktopWidth, kDesktopHeight);
    if (!started) {
      TAVREL_MISSING_PART() << started.error();
    }
    mutter.emplace(std::move(*started));
    auto app = testing::WaylandPaintApp::start(*mutter, dir.path(), {.colour = "2060c0"});
    ASSERT_TRUE(app) << app.error();
    window.emplace(std::move(*app));
    host.emplace(dir.path() / "home", dir.path(), HostProgram::Options{.environment = mutter->environment()});
    port = host->port();
    ASSERT_TRUE(port) << host->log() << mutter->logTail();
  }

  std::vector<std::string> viewer(const std::vector<std::string>& extra) {
    std::vector<std::string> arguments = {"127.0.0.1", std::to_string(*port), "--identity", identity.string(),
                                          "--name", "Test Phone"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  // The first picture from the `from`th on whose probes all show `colour`.
  static std::optional<testing::DecodedPicture> waitForColour(const testing::ClientProgram& phone, std::uint32_t colour,
                                                              std::size_t from = 0) {
    return phone.until([&]() -> std::optional<testing::DecodedPicture> {
      const auto pictures = phone.pictures();
      for (std::size_t i = from; i < pictures.size(); ++i) {
        if (pictures[i].colours.empty()) continue;
        bool all = true;
        for (std::uint32_t seen : pictures[i].colours) all = all && testing::coloursNear(seen, colour);
        if (all) return pictures[i];
      }
      return std::nullopt;
    }, 30s);
  }

  testing::TempDir dir;
  std::filesystem::path identity = dir.path() / "identity";
  std::optional<testing::PrivateMutter> mutter;
  std::optional<testing::WaylandPaintApp> window;
  std::optional<HostProgram> host;
  std::optional<std::uint16_t> port;
};

TEST_F(GnomeWaylandProgram, ClientSeesTheWaylandWindowAndItsRepaint) {
  EXPECT_NE(host->log().find("TavrelMac: host starting (GNOME on Wayland, " + mutter->waylandDisplay() + ")"),
            std::string::npos)
      << host->log();
  testing::pairNearby(*host, *port, identity, dir.path() / "pair.out");
  testing::ClientProgram phone(dir.path() / "phone.out",
                               viewer({"--seconds", "20", "--pixel", "25%,25%", "--pixel", "75%,75%"}));
  const auto first = waitForColour(phone, 0x2060c0);
  ASSERT_TRUE(first) << phone.out() << host->log();
  EXPECT_EQ(first->size, std::to_string(kDesktopWidth) + "x" + std::to_string(kDesktopHeight));
  const std::size_t before = phone.pictures().size();
  ASSERT_TRUE(window->paint("e0a020")) << window->errors();
  EXPECT_TRUE(waitForColour(phone, 0xe0a020, before)) << phone.out() << host->log();
  phone.stop();
  EXPECT_EQ(phone.exitCode(), std::optional<int>(0)) << phone.out() << host->log();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

TEST_F(GnomeWaylandProgram, ClientClicksAndTypesIntoTheWaylandWindow) {
  testing::pairNearby(*host, *port, identity, dir.path() / "pair.out");
  const auto script = dir.path() / "input.txt";
  // The click comes as soon as the first picture does. The headless compositor's seat gets its
  // pointer and keyboard only with the remote-desktop session, whose pointer is over no window
  // until the compositor has handled a motion of it: a session made by the viewer's first event
  // lost the press that came with it. The session is made as the viewer is cleared, and its
  // pointer finds the window then.
  std::ofstream(script) << "await picture " << kDesktopWidth << "x" << kDesktopHeight
                        << " 30\nmove 640 400\nclick left\nwait 100\ntext \"hi\"\nwait 100\nscroll 0 -40\n";
  testing::ClientProgram phone(dir.path() / "phone.out",
                               viewer({"--input", script.string(), "--decode-check", "--seconds", "20"}));
  EXPECT_TRUE(window->awaitLine("button 1 640 400", 0, 30.0)) << paintAppLines(window->lines()) << phone.out()
                                                              << host->log();
  EXPECT_TRUE(window->awaitLine("text h", 0, 30.0)) << paintAppLines(window->lines());
  EXPECT_TRUE(window->awaitLine("text i", 0, 30.0)) << paintAppLines(window->lines());
  EXPECT_TRUE(window->awaitPrefix("scroll ", 0, 30.0)) << paintAppLines(window->lines());
  phone.stop();
  EXPECT_EQ(phone.exitCode(), std::optional<int>(0)) << phone.out();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

// A client that draws the pointer itself is sent the window's pointer, with its image, and
// where the pointer is after the client moved it.
TEST_F(GnomeWaylandProgram, AClientThatDrawsThePointerReceivesItsShapeAndPlace) {
  testing::pairNearby(*host, *port, identity, dir.path() / "pair.out");
  const auto script = dir.path() / "move.txt";
  std::ofstream(script) << "wait 500\nmove 300 250\nwait 1500\nmove 420 333\n";
  testing::ClientProgram phone(dir.path() / "phone.out",
                               viewer({"--local-cursor", "--input", script.string(), "--seconds", "20"}));
  ASSERT_TRUE(phone.shows("cursor shape id=")) << phone.out() << host->log();
  const std::string out = phone.out();
  const auto at = out.find("cursor shape id=");
  const std::string line = out.substr(at, out.find('\n', at) - at);
  EXPECT_EQ(line.find(" png=0"), std::string::npos) << "the image comes with the first shape: " << line;
  EXPECT_TRUE(phone.shows("cursor position 300,250 ack=")) << phone.out();
  EXPECT_TRUE(phone.shows("cursor position 420,333 ack=")) << phone.out();
  phone.stop();
  EXPECT_EQ(phone.exitCode(), std::optional<int>(0)) << phone.out() << host->log();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

// Fill the Screen: the compositor makes a monitor of the phone's shape (each side even), the
// client's stream switches to it, and turning it off gives it back.
TEST_F(GnomeWaylandProgram, FillTheScreenMakesAPhoneShapedMonitorAndGivesItBack) {
  testing::pairNearby(*host, *port, identity, dir.path() / "pair.out");
  const auto script = dir.path() / "fit.txt";
  // Fill the Screen goes off once the host has granted it and the phone shows a picture of its
  // shape, however long a loaded machine takes.
  std::ofstream(script) << "wait 1500\nfit 1179 2556\nawait fitScreenState 90\nawait picture 1180x2556 90\n"
                           "fit off\nawait fitScreenState 90\nwait 90000\n";
  testing::ClientProgram phone(dir.path() / "phone.out",
                               viewer({"--displays", "--screen", "393x852", "--scale", "3", "--decode-check", "--input",
                                       script.string(), "--seconds", "300"}));
  auto sizes = [&] {
    std::vector<std::string> seen;
    for (const auto& picture : phone.pictures()) seen.push_back(picture.size);
    return seen;
  };
  ASSERT_TRUE(phone.until([&] { return std::ranges::count(sizes(), "1180x2556") > 0; }))
      << phone.out() << host->log() << mutter->logTail();
  EXPECT_TRUE(host->logShows("fitscreen entered display=")) << host->log();
  ASSERT_TRUE(host->logShows("vdisplay destroyed id=")) << host->log();
  EXPECT_TRUE(phone.until([&] {
    const auto seen = sizes();
    return !seen.empty() && seen.back() == std::to_string(kDesktopWidth) + "x" + std::to_string(kDesktopHeight);
  })) << phone.out();
  phone.stop();
  EXPECT_EQ(phone.exitCode(), std::optional<int>(0)) << phone.out() << host->log();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

// What GNOME 43 gives no means for is said once, as the host starts. A client asking to hide
// the screen is told it stays as it is, with the reason in the log, and its video goes on.
TEST_F(GnomeWaylandProgram, HideScreenIsRefusedWithoutAScreenToDarkenAndTheVideoGoesOn) {
  testing::pairNearby(*host, *port, identity, dir.path() / "pair.out");
  const auto script = dir.path() / "hide.txt";
  std::ofstream(script) << "wait 1000\nhide-screen on\n";
  testing::ClientProgram phone(dir.path() / "phone.out",
                               viewer({"--input", script.string(), "--seconds", "20", "--pixel", "25%,25%"}));
  ASSERT_TRUE(host->logShows("setCurtain(true) refused — the compositor offers no colour table of a screen to darken"))
      << host->log();
  EXPECT_TRUE(phone.shows("received curtainState")) << phone.out();
  EXPECT_EQ(phone.out().find("Hide Screen on"), std::string::npos) << phone.out();
  // The video goes on: the window's repaint after the refusal arrives.
  const std::size_t before = phone.pictures().size();
  ASSERT_TRUE(window->paint("e0a020")) << window->errors();
  EXPECT_TRUE(waitForColour(phone, 0xe0a020, before)) << phone.out();
  const std::string log = host->log();
  const std::string once = "GNOME on Wayland offers no desktop-wide shortcut, input lock or window above all others";
  ASSERT_NE(log.find(once), std::string::npos) << log;
  EXPECT_EQ(log.find(once, log.find(once) + 1), std::string::npos) << "said once";
  phone.stop();
  EXPECT_EQ(phone.exitCode(), std::optional<int>(0)) << phone.out() << host->log();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

// The person at this computer, through the compositor's idle monitor: a device holds Keep Mac
// Silent; its own input counts as the host's, and a person's keys (a second remote-desktop
// session stands in for the keyboard at the computer) give the sound back.
TEST_F(GnomeWaylandProgram, APersonUsingThisComputerIsToldFromTheClientsOwnInput) {
  testing::pairNearby(*host, *port, identity, dir.path() / "pair.out");
  const auto script = dir.path() / "drive.txt";
  std::ofstream(script) << "wait 1000\nmove 300 200\nwait 300\nmove 420 300\nwait 300\nclick left\n";
  testing::ClientProgram phone(dir.path() / "phone.out",
                               viewer({"--host-mute", "on", "--input", script.string(), "--seconds", "40"}));
  ASSERT_TRUE(phone.shows("host mute active=1")) << phone.out() << host->log();
  ASSERT_TRUE(host->logShows("TavrelMac:localactivity armed — watching for someone at this Mac")) << host->log();
  // The client's moves and click are seen, and are the host's own.
  const std::regex injectedSeen("localactivity 1s enabled=1 waiting=1 local=0 injected=[1-9]");
  ASSERT_TRUE(host->until([&] { return std::regex_search(host->log(), injectedSeen); })) << host->log();
  EXPECT_EQ(host->log().find("someone is at this Mac"), std::string::npos) << host->log();

  // The person's keys: tapped again until one comes clear of the client's last input.
  SimDisplayRegistry displays;
  displays.setDisplays({SimDisplayRegistry::makeRecord(1, "Meta-0", {0, 0, kDesktopWidth, kDesktopHeight})});
  auto person = MutterEventPoster::open(displays, mutter->busAddress());
  ASSERT_TRUE(person);
  bool noticed = false;
  for (int attempt = 0; attempt < 20 && !noticed; ++attempt) {
    KeyEvent shift;
    shift.keyCode = 56;
    shift.down = true;
    ASSERT_TRUE(person->post(shift));
    shift.down = false;
    ASSERT_TRUE(person->post(shift));
    noticed = host->until([&] { return host->log().find("mute suspended — somebody is using this Mac") != std::string::npos; },
                          1s);
  }
  EXPECT_TRUE(noticed) << host->log();
  EXPECT_TRUE(host->logShows("TavrelMac:localactivity someone is at this Mac — input seen")) << host->log();
  EXPECT_TRUE(phone.shows("host mute active=0")) << phone.out();
  phone.stop();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

// The GTK test application as a Wayland client on a session with its accessibility bus: no X
// client sees its window, and the host reads it from the bus.
class GnomeWaylandAccessibilityProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::AccessibilityDesktop::startWayland(dir.path() / "desktop", kDesktopWidth, kDesktopHeight);
    if (!started) {
      if (testing::runningUnderContinuousIntegration()) FAIL() << started.error();
      GTEST_SKIP() << started.error();
    }
    desktop.emplace(std::move(*started));
    ASSERT_TRUE(desktop->startApp()) << desktop->output();
    // The toolkit puts the window on the bus a while after it is shown.
    // The registry is started by the bus when first asked, and on a loaded machine may take
    // longer than one open's wait to answer.
    std::shared_ptr<AtspiDesktop> bus;
    testing::waitUntil([&] { return (bus = AtspiDesktop::open(desktop->busAddress())) != nullptr; });
    ASSERT_TRUE(bus);
    ASSERT_TRUE(testing::waitUntil([&] {
      const auto app = bus->application(desktop->appPid(), 0.5);
      return app && !bus->windows(*app, 0.5).empty();
    })) << desktop->output();
    host.emplace(dir.path() / "home", dir.path(), HostProgram::Options{.environment = desktop->environment()});
    port = host->port();
    ASSERT_TRUE(port) << host->log() << desktop->mutter()->logTail();
    testing::pairNearby(*host, *port, identity, dir.path() / "pair.out");
  }

  testing::TempDir dir;
  std::filesystem::path identity = dir.path() / "identity";
  std::optional<testing::AccessibilityDesktop> desktop;
  std::optional<HostProgram> host;
  std::optional<std::uint16_t> port;
};

TEST_F(GnomeWaylandAccessibilityProgram, TheClientListsTheApplicationReadsItsMenusAndPressesAnItem) {
  const auto script = dir.path() / "menus.txt";
  std::ofstream(script) << "wait 500\nmenu-bar MenuTest\nmenu-press MenuTest 1.0 \"File\" \"New Note\"\n"
                           "menu-press MenuTest 1.1 \"File\" \"Disabled Thing\"\nwait 3000\n";
  testing::ClientProgram phone(dir.path() / "phone.out",
                               {"127.0.0.1", std::to_string(*port), "--identity", identity.string(), "--name",
                                "Test Phone", "--json", "--input", script.string(), "--seconds", "30"});
  const auto bar = phone.event("received", {{"kind", "hostMenuBar"}, {"app", "MenuTest"}});
  ASSERT_TRUE(bar) << phone.out() << host->log();
  EXPECT_EQ(bar->value("reason", std::string("?")), "") << bar->dump();
  // File, Edit and Window; Open Recent's Beta at 1.3.1; the Window menu lists the window.
  ASSERT_TRUE(bar->contains("menus")) << bar->dump();
  const auto& menus = bar->at("menus");
  ASSERT_EQ(menus.size(), 3u) << bar->dump();
  // The item of that title among `menu`'s items; null when there is none.
  const auto titled = [](const nlohmann::json* menu, const std::string& title) -> const nlohmann::json* {
    if (!menu) return nullptr;
    const nlohmann::json& items = menu->is_array() ? *menu : menu->contains("items") ? menu->at("items") : *menu;
    if (!items.is_array()) return nullptr;
    for (const auto& item : items) {
      if (item.value("title", "") == title) return &item;
    }
    return nullptr;
  };
  const auto* beta = titled(titled(titled(&menus, "File"), "Open Recent"), "Beta");
  ASSERT_TRUE(beta) << bar->dump();
  EXPECT_EQ(beta->value("path", ""), "1.3.1");
  const auto* window = titled(titled(&menus, "Window"), "Menu Test");
  ASSERT_TRUE(window) << "the window list\n" << bar->dump();
  EXPECT_TRUE(window->value("window", false)) << bar->dump();
  const auto running = phone.event("received", {{"kind", "hostRunningApps"}});
  ASSERT_TRUE(running) << phone.out();
  EXPECT_TRUE(std::ranges::any_of((*running)["apps"], [](const nlohmann::json& app) {
    return app.value("bundleID", "") == "MenuTest" && app.value("name", "") == "MenuTest";
  })) << running->dump();
  EXPECT_TRUE(desktop->awaitLine("pressed New Note", 60)) << desktop->output() << host->log();
  EXPECT_TRUE(phone.event("received", {{"kind", "menuItemState"}, {"title", "Disabled Thing"}}))
      << phone.out() << host->log();
  EXPECT_EQ(desktop->output().find("pressed Disabled Thing"), std::string::npos);
  phone.stop();
  EXPECT_EQ(phone.exitCode(), std::optional<int>(0)) << phone.out() << host->log();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

}  // namespace
}  // namespace tavrel
