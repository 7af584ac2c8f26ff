// The host program's desktop services with a private X display and the reference client: a
// client that draws the pointer itself is sent the cursor a window set (its image and hot spot)
// and where the pointer is; a backdrop still is asked for and comes as a JPEG of the display;
// the run and the device's session are written to the run log and a session log.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/program_runs.h"
#include "tests/support/temp_dir.h"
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
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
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
