// The host program as a desktop application on an X server of the test's own, its Settings
// window driven from the terminal as its controls would drive it: the Devices tab lists a
// paired phone and removes it, after which the phone cannot connect; both tabs follow a phone
// being sent video; and a reset identity stays reset after a restart.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/program_runs.h"
#include "tests/support/missing_part.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ClientProgram;
using testing::HostProgram;

class SettingsWindowProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = testing::XvfbServer::start();
    if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
    start();
  }

  void start() {
    host.reset();
    host.emplace(dir.path() / "home", dir.path(),
                 HostProgram::Options{.display = xvfb->displayName(),
                                      .windowed = true,
                                      .environment = {"QT_QUICK_BACKEND=software",
                                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                                          (dir.path() / "no-session-bus").string()}});
    ASSERT_TRUE(host->started());
    port = host->port();
    ASSERT_TRUE(port) << host->log();
  }

  std::vector<std::string> phone(const std::vector<std::string>& extra) {
    std::vector<std::string> arguments = {"127.0.0.1", std::to_string(*port), "--identity", identity.string(),
                                          "--name", "Test Phone"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  // What the host prints of `tab` ("KEY=VALUE" lines), asked afresh.
  std::vector<std::string> texts(const std::string& tab) {
    const std::string begin = "settings begin " + tab + "\n";
    const auto blocks = [&] {
      const std::string out = host->out();
      std::size_t count = 0;
      for (auto at = out.find(begin); at != std::string::npos; at = out.find(begin, at + 1)) {
        if (out.find("settings end\n", at) != std::string::npos) ++count;
      }
      return count;
    };
    const std::size_t before = blocks();
    host->type("settings texts " + tab);
    EXPECT_TRUE(host->until([&] { return blocks() > before; })) << host->out();
    const std::string out = host->out();
    const auto at = out.rfind(begin);
    if (at == std::string::npos) return {};
    const auto end = out.find("settings end\n", at);
    std::vector<std::string> lines;
    std::istringstream block(out.substr(at + begin.size(), end - at - begin.size()));
    for (std::string line; std::getline(block, line);) lines.push_back(line.substr(9));
    return lines;
  }

  // Whether the tab comes to show the line: a press redraws its pages on a later turn of the
  // main actor, so the texts are asked again until they show it.
  bool comesToShow(const std::string& tab, const std::string& start, const std::string& part) {
    return host->until([&] { return has(texts(tab), start, part); });
  }

  static bool has(const std::vector<std::string>& lines, const std::string& start, const std::string& part) {
    for (const auto& line : lines) {
      if (line.starts_with(start) && line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  testing::TempDir dir;
  fs::path identity = dir.path() / "identity";
  std::optional<testing::XvfbServer> xvfb;
  std::optional<HostProgram> host;
  std::optional<std::uint16_t> port;
};

TEST_F(SettingsWindowProgram, DevicesAndDiagnosticsFollowAPhoneBeingSentVideo) {
  testing::pairNearby(*host, *port, identity, dir.path() / "pair.out");
  ClientProgram watching(dir.path() / "watching.out", phone({"--decode-check", "--seconds", "60"}));
  ASSERT_TRUE(watching.shows("picture ")) << watching.out() << host->log();

  host->type("settings diagnostics");
  EXPECT_TRUE(host->until([&] {
    for (const auto& line : texts("diagnostics")) {
      if (line.starts_with("tiles=") && line.find("Frames sent") != std::string::npos) return true;
    }
    return false;
  })) << host->out();
  EXPECT_TRUE(comesToShow("diagnostics", "streaming=", "true")) << host->out();
  EXPECT_TRUE(comesToShow("devices", "connected=", "Watching")) << host->out();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

TEST_F(SettingsWindowProgram, RemovingAPairedPhoneKeepsItOut) {
  testing::pairNearby(*host, *port, identity, dir.path() / "pair.out");
  host->type("settings devices");
  EXPECT_TRUE(has(texts("devices"), "notConnected=", "name:Test Phone")) << host->out();

  host->type("settings press remove Test Phone");
  EXPECT_TRUE(comesToShow("devices", "empty=", "true")) << host->out();
  ClientProgram again(dir.path() / "again.out", phone({"--handshake", "--seconds", "10"}));
  EXPECT_EQ(again.exitCode(), std::optional<int>(4)) << again.out();
  EXPECT_NE(again.out().find("tavrel-client: the host refused this device"), std::string::npos) << again.out();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

TEST_F(SettingsWindowProgram, AResetIdentityStaysResetAfterARestart) {
  testing::pairNearby(*host, *port, identity, dir.path() / "pair.out");
  EXPECT_TRUE(has(texts("devices"), "notConnected=", "name:Test Phone")) << host->out();
  host->type("settings privacy");
  host->type("settings press resetIdentity");
  EXPECT_TRUE(comesToShow("devices", "empty=", "true")) << host->out();
  EXPECT_EQ(host->terminate(), 0) << host->log();

  start();
  EXPECT_TRUE(has(texts("devices"), "empty=", "true")) << host->out();
  ClientProgram after(dir.path() / "after.out", phone({"--handshake", "--seconds", "10"}));
  EXPECT_EQ(after.exitCode(), std::optional<int>(4)) << after.out();
  EXPECT_NE(after.out().find("tavrel-client: the host refused this device"), std::string::npos) << after.out();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

}  // namespace
}  // namespace tavrel
