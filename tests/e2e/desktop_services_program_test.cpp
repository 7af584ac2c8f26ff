// The host program's desktop services with a private X display and the reference client: a
// client that draws the pointer itself is sent the cursor a window set (its image and hot spot)
// and where the pointer is; a backdrop still is asked for and comes as a JPEG of the display;
// the run and the device's session are written to the run log and a session log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/input/linux/x11_pasteboard.h"
#include "tests/e2e/program_runs.h"
#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x11_clipboard_owner.h"
#include "tests/support/x11_cursor_window.h"
#include "tests/support/x11_painter.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using testing::ClientProgram;
using testing::HostProgram;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

// Files under `folder` (at any depth) whose path has `part` in it.
std::vector<std::filesystem::path> filesUnder(const std::filesystem::path& folder, const std::string& part) {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file() && it->path().string().find(part) != std::string::npos) out.push_back(it->path());
  }
  return out;
}

class DesktopServicesProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = testing::XvfbServer::start({.width = kWidth, .height = kHeight});
    if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
    host.emplace(home, dir.path(), HostProgram::Options{.display = xvfb->displayName()});
    port = host->port();
    ASSERT_TRUE(port) << host->log();
    testing::pairNearby(*host, *port, identity, dir.path() / "pair.out");
  }

  std::vector<std::string> viewer(const std::vector<std::string>& extra) {
    std::vector<std::string> arguments = {"127.0.0.1", std::to_string(*port), "--identity", identity.string(),
                                          "--name", "Test Phone"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  testing::TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path identity = dir.path() / "identity";
  std::optional<testing::XvfbServer> xvfb;
  std::optional<HostProgram> host;
  std::optional<std::uint16_t> port;
};

// A window sets a cursor of its own (a 16x16 pixmap cursor, its hot spot at 5,7): the client
// that draws the pointer itself is told it draws it, is sent that shape with its image, and
// where the pointer is; the pointer moving shows in the places it is sent.
TEST_F(DesktopServicesProgram, AClientThatDrawsThePointerReceivesTheWindowsCursorAndItsPlace) {
  auto window = testing::X11CursorWindow::make(xvfb->displayName(), {.x = 100, .y = 100, .width = 600, .height = 400});
  ASSERT_TRUE(window);
  window->usePixmapCursor(16, 5, 7, 0xff0000, 0x0000ff);
  window->movePointer(300, 250);

  ClientProgram phone(dir.path() / "cursor.out", viewer({"--local-cursor", "--seconds", "8"}));
  ASSERT_TRUE(phone.shows("cursor shape id=")) << phone.out() << host->log();
  const std::string out = phone.out();
  const auto at = out.find("cursor shape id=");
  const std::string line = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(line.find(" hotspot=5,7 size=16x16 scale=1 png="), std::string::npos) << line;
  EXPECT_EQ(line.find(" png=0"), std::string::npos) << "the image comes with the first shape: " << line;
  EXPECT_TRUE(phone.shows("cursor state drawLocally=1 visible=1")) << phone.out();
  EXPECT_TRUE(phone.shows("cursor position 300,250 ack=")) << phone.out();

  window->movePointer(420, 333);
  EXPECT_TRUE(phone.shows("cursor position 420,333 ack=")) << phone.out();
  phone.stop();
  EXPECT_EQ(phone.exitCode(), std::optional<int>(0)) << phone.out() << host->log();
  EXPECT_NE(host->log().find("local cursor on"), std::string::npos) << host->log();
  EXPECT_NE(host->log().find("cursor drawn by the client"), std::string::npos) << host->log();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

// The client asks for a backdrop still: it comes as a JPEG of the whole display at its size,
// which the client saves and confirms.
TEST_F(DesktopServicesProgram, ABackdropRequestIsAnsweredWithAStillOfTheDisplay) {
  auto painter = testing::X11Painter::make(xvfb->displayName());
  ASSERT_TRUE(painter);
  painter->movePointer(kWidth - 4, kHeight - 4);
  painter->fill(0, 0, kWidth, kHeight, 0x2080c0);

  const auto still = dir.path() / "still.jpg";
  ClientProgram phone(dir.path() / "backdrop.out", viewer({"--backdrop", still.string(), "--seconds", "6"}));
  ASSERT_TRUE(phone.shows("backdrop still gen=1 1280x800 px display=1280x800 jpeg bytes=")) << phone.out()
                                                                                           << host->log();
  phone.stop();
  EXPECT_EQ(phone.exitCode(), std::optional<int>(0)) << phone.out() << host->log();
  EXPECT_NE(host->log().find("backdrop sent gen=1 1280×800 px jpeg="), std::string::npos) << host->log();
  EXPECT_EQ(host->log().find("backdrop FAIL encode still"), std::string::npos) << host->log();

  const auto probe = testing::runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=codec_name,width,height", "-of", "csv=p=0:s=x", still.string()});
  ASSERT_EQ(probe.exitCode, 0) << probe.summary();
  EXPECT_EQ(probe.output, "mjpegx1280x800\n");
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

// The events of one kind, in the order the client printed them, with the index of each in the
// whole run.
std::vector<std::pair<std::size_t, nlohmann::json>> eventsOf(const std::vector<nlohmann::json>& events,
                                                             const std::string& name, const std::string& kind) {
  std::vector<std::pair<std::size_t, nlohmann::json>> out;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].value("event", "") == name && events[i].value("kind", "") == kind) out.emplace_back(i, events[i]);
  }
  return out;
}

// A device holds Hide Screen: the screen stays hidden while it holds it, whatever it does
// meanwhile, and comes back when it lets go. Its clipboard lands in this computer's, and a copy
// made here reaches it (it receives video, as the host's clipboard needs).
TEST_F(DesktopServicesProgram, ADeviceHoldsHideScreenAndSharesTheClipboardBothWays) {
  const auto script = dir.path() / "hold.script";
  std::ofstream(script) << "hide-screen on\nawait curtainState 30\nclipboard \"from the phone \u00e9\"\n"
                           "await clipboardText 60\nmove 100 100\nclick\nkey-frame\nwait 1500\n"
                           "hide-screen off\nawait curtainState 30\n";
  ClientProgram phone(dir.path() / "hold.out", viewer({"--json", "--input", script.string(), "--seconds", "120"}));

  // The phone's clipboard is this computer's now.
  ASSERT_TRUE(host->logShows(" clipboard inbound len=")) << phone.out() << host->log();
  X11Pasteboard pasteboard(xvfb->displayName());
  ASSERT_TRUE(pasteboard.isConnected());
  EXPECT_TRUE(testing::waitUntil([&] { return pasteboard.readString() == "from the phone \u00e9"; }, 30s))
      << pasteboard.readString().value_or("(nothing)") << host->log();
  // A copy made on this computer goes to the phone, which receives video.
  auto owner = testing::X11ClipboardOwner::make(xvfb->displayName());
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->copy({{"UTF8_STRING", "copied on this computer"}}));
  EXPECT_TRUE(phone.event("received", {{"kind", "clipboardText"}, {"text", "copied on this computer"}}))
      << phone.out() << host->log();

  ASSERT_TRUE(phone.event("inputFinished")) << phone.out() << host->log();
  const auto events = phone.events();
  const auto curtain = eventsOf(events, "received", "curtainState");
  const auto sent = eventsOf(events, "sent", "setCurtain");
  ASSERT_EQ(sent.size(), 2u) << phone.out();
  // On after the hold and off only after the release: nothing let it down in between.
  std::vector<bool> shown;
  std::size_t releasedAt = 0;
  for (const auto& [at, event] : curtain) {
    if (at < sent[0].first) continue;
    shown.push_back(event["enabled"].get<bool>());
    if (!event["enabled"].get<bool>()) releasedAt = at;
  }
  EXPECT_EQ(shown, (std::vector<bool>{true, false})) << phone.out();
  EXPECT_GT(releasedAt, sent[1].first) << phone.out();
  EXPECT_TRUE(host->logShows("curtain desired=1 host=0 devices=1")) << host->log();
  EXPECT_TRUE(host->logShows("curtain desired=0 host=0 devices=0")) << host->log();
  phone.stop();
  EXPECT_EQ(phone.exitCode(), std::optional<int>(0)) << phone.out() << host->log();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

// The run is written to a run log that ends with the run, and the span with the device to a
// session log of its own.
TEST_F(DesktopServicesProgram, TheRunAndTheDevicesSessionAreWrittenToTheirLogs) {
  ClientProgram phone(dir.path() / "session.out", viewer({"--handshake", "--seconds", "3"}));
  EXPECT_EQ(phone.exitCode(), std::optional<int>(0)) << phone.out() << host->log();
  EXPECT_EQ(host->terminate(), 0) << host->log();

  const auto runs = filesUnder(home, "TavrelRun-TavrelMac-");
  ASSERT_EQ(runs.size(), 1u) << host->log();
  const std::string run = testing::readFile(runs.front());
  EXPECT_TRUE(run.starts_with("Tavrel run log — Tavrel (Linux) — ")) << run.substr(0, 200);
  EXPECT_NE(run.find("pairing succeeded — Test Phone is trusted now"), std::string::npos);
  EXPECT_NE(run.find("—— run ended"), std::string::npos) << run.substr(run.size() > 400 ? run.size() - 400 : 0);

  std::vector<std::filesystem::path> sessions;
  for (const auto& file : filesUnder(home, "SessionLogs")) {
    if (file.string().find("/Runs/") == std::string::npos) sessions.push_back(file);
  }
  ASSERT_FALSE(sessions.empty()) << host->log();
  const std::string session = testing::readFile(sessions.front());
  EXPECT_TRUE(session.starts_with("Tavrel session log — Tavrel (Linux) — ")) << session.substr(0, 200);
  EXPECT_NE(session.find("Test Phone"), std::string::npos) << session.substr(0, 2000);
}

}  // namespace
}  // namespace tavrel
