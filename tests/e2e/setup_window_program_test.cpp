// The host program as a desktop application on an X server of the test's own: the first start
// with nothing paired opens the Add a Device window, whose QR holds the pairing code the
// terminal prints too, and the reference client pairs by that code.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <optional>
#include <string>

#include "core/protocol/tavrel_p2p_constants.h"
#include "host/services/host_virtual_camera_service.h"
#include "platform/storage/user_defaults.h"
#include "tests/e2e/program_runs.h"
#include "tests/support/folder_watch.h"
#include "tests/support/missing_part.h"
#include "tests/support/private_pipewire.h"
#include "tests/support/qr_reader.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x11_window_watch.h"
#include "tests/support/xvfb_server.h"
#include "tools/tavrel-client/p2p_dial.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pairing code the terminal prints once the host is at home on `relay`.
std::optional<std::string> printedCode(const std::string& out, const std::string& relay) {
  const std::string marker = "paste this pairing code:\n";
  const auto at = out.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + marker.size();
  const auto end = out.find('\n', start);
  if (end == std::string::npos) return std::nullopt;
  const std::string text = out.substr(start, end - start);
  const auto target = P2PDialTarget::fromCode(text);
  if (!target || !target->relayURL || target->relayURL->find(relay) == std::string::npos) return std::nullopt;
  return text;
}

TEST(SetupWindowProgram, TheWindowShowsTheQrOfTheCodeTheClientPairsWith) {
  testing::TempDir dir;
  if (std::system("command -v zbarimg >/dev/null") != 0) TAVREL_MISSING_PART() << "zbarimg (zbar-tools) is not installed";
  auto pipewire = testing::PrivatePipeWire::start(dir.path() / "pipewire");
  if (!pipewire) TAVREL_MISSING_PART() << "no private PipeWire: " << pipewire.error();
  auto xvfb = testing::XvfbServer::start();
  if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";

  // A relay of the test's own on loopback, so the host's ticket names it at once.
  const auto relayLog = dir.path() / "relay.log";
  auto relay = testing::ChildProcess::start(
      {"sh", "-c",
       std::string("exec ") + TAVREL_RELAY_PROGRAM + " --listen 127.0.0.1 --port 0 2>" +
           testing::shellQuoted(relayLog.string())},
      {"TAVREL_RELAY_TOKEN=" + std::string(TavrelP2PConstants::defaultRelayAccessToken)});
  ASSERT_TRUE(relay);
  testing::FolderWatch folder(dir.path());
  const auto relayAddress = folder.until([&]() -> std::optional<std::string> {
    const std::string log = testing::readFile(relayLog);
    const std::string marker = "relay: listening on ";
    const auto at = log.find(marker);
    if (at == std::string::npos) return std::nullopt;
    const auto end = log.find(' ', at + marker.size());
    if (end == std::string::npos) return std::nullopt;
    return log.substr(at + marker.size(), end - at - marker.size());
  }, 10s);
  ASSERT_TRUE(relayAddress) << testing::readFile(relayLog);

  auto environment = pipewire->environment();
  environment.push_back("QT_QUICK_BACKEND=software");
  environment.push_back("TAVREL_P2P_RELAY=" + *relayAddress);
  // No session bus: the tray and the notifications find none, and nothing of the machine's own.
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir.path() / "no-session-bus").string());
  testing::HostProgram host(dir / "home", dir.path(),
                            {.display = xvfb->displayName(), .windowed = true, .environment = environment});
  ASSERT_TRUE(host.started());
  const auto code = host.until([&] { return printedCode(host.out(), *relayAddress); });
  ASSERT_TRUE(code) << host.out() << host.log();
  EXPECT_EQ(host.log().find("--headless"), std::string::npos);

  // The window, as the X server shows it, until its QR reads as the printed code.
  auto watch = testing::X11WindowWatch::make(xvfb->displayName());
  ASSERT_TRUE(watch);
  const fs::path codePicture = fs::current_path() / "setup_program_add_device_code.png";
  EXPECT_TRUE(watch->pictureUntil("Add a Device", codePicture,
                                  [&](const fs::path& png) { return testing::readQRCode(png) == *code; }, testing::kProgramWait))
      << testing::readQRCode(codePicture) << "\n" << host.log();

  testing::ClientProgram phone(dir.path() / "phone.out", {"--p2p", *code, "--name", "Window Phone", "--seconds", "20"});
  EXPECT_TRUE(phone.shows("received sessionTrust")) << phone.out() << host.log();
  EXPECT_TRUE(host.logShows("TavrelMac: pairing succeeded — Window Phone is trusted now")) << host.log();
  // Paired: the window moves on from the code, so no QR is left in it.
  EXPECT_TRUE(watch->pictureUntil("Add a Device", fs::current_path() / "setup_program_add_device_paired.png",
                                  [](const fs::path& png) { return testing::readQRCode(png).empty(); }, testing::kProgramWait))
      << host.log();
  phone.stop();
  EXPECT_EQ(phone.exitCode(), std::optional<int>(0)) << phone.out();
  EXPECT_EQ(host.terminate(), 0) << host.log();
}

// A PNG's height, from its header; 0 when the file is not one.
std::uint32_t pngHeight(const fs::path& png) {
  std::ifstream file(png, std::ios::binary);
  unsigned char header[24] = {};
  if (!file.read(reinterpret_cast<char*>(header), sizeof header) || header[1] != 'P') return 0;
  return (std::uint32_t{header[20]} << 24) | (std::uint32_t{header[21]} << 16) | (std::uint32_t{header[22]} << 8) |
         header[23];
}

// A relaunch to finish setting up the camera brings the program back with Settings open at
// Sound and Camera, its pages bound to the program's own services: the window has its one
// height for every page (60 of tabs and 600 of page), and its rows are drawn (a window just mapped is
// one flat colour, a few hundred bytes as a PNG).
TEST(SetupWindowProgram, ARelaunchForTheCameraOpensSettingsAtSoundAndCamera) {
  testing::TempDir dir;
  auto pipewire = testing::PrivatePipeWire::start(dir.path() / "pipewire");
  if (!pipewire) TAVREL_MISSING_PART() << "no private PipeWire: " << pipewire.error();
  auto xvfb = testing::XvfbServer::start();
  if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
  testing::ScopedTavrelHome home;
  ASSERT_TRUE(UserDefaults().setBool(HostVirtualCameraService::resumeKey, true));

  auto environment = pipewire->environment();
  environment.push_back("QT_QUICK_BACKEND=software");
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir.path() / "no-session-bus").string());
  testing::HostProgram host(home.path(), dir.path(),
                            {.display = xvfb->displayName(), .windowed = true, .environment = environment});
  ASSERT_TRUE(host.started());
  auto watch = testing::X11WindowWatch::make(xvfb->displayName());
  ASSERT_TRUE(watch);
  EXPECT_TRUE(watch->pictureUntil("Tavrel Settings", fs::current_path() / "settings_program_sound_and_camera.png",
                                  [](const fs::path& png) {
                                    return pngHeight(png) == 660 && fs::file_size(png) > 8000;
                                  },
                                  testing::kProgramWait))
      << host.log();
  EXPECT_EQ(host.log().find("could not be made"), std::string::npos) << host.log();
  EXPECT_EQ(host.terminate(), 0) << host.log();
}

}  // namespace
}  // namespace tavrel
