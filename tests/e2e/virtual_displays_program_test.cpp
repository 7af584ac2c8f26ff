// The host program on an X server that can grow (Xorg with the dummy driver): the reference
// client fills the screen, and the host makes a display of the phone's shape, streams it and
// gives it back; it adds a display that the client lists, sees, moves, reshapes and removes;
// sizes no display can have are refused and leave nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/program_runs.h"
#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xorg_dummy_server.h"

namespace tavrel {
namespace {
namespace virtual_displays_e2e {

using namespace std::chrono_literals;
using testing::HostProgram;

// The sizes of the pictures the client decoded, in order ("WxH").
std::vector<std::string> pictureSizes(const std::string& out) {
  std::vector<std::string> sizes;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("picture ")) continue;
    sizes.push_back(line.substr(8, line.find(' ', 8) - 8));
  }
  return sizes;
}

bool contains(const std::vector<std::string>& sizes, const std::string& size) {
  return std::find(sizes.begin(), sizes.end(), size) != sizes.end();
}

// A phone's script: Fill the Screen on, and off again once it is shown.
constexpr std::string_view kFitAndBack =
    "wait 1500\nfit 1179 2556\nawait fitScreenState 90\nawait picture 1180x2556 90\nfit off\n"
    "await fitScreenState 90\nwait 90000\n";

class VirtualDisplaysProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testing::XorgDummyServer::start();
    if (!server) TAVREL_MISSING_PART() << "Xorg with the dummy driver is not available";
    own = firstLine(server->run({"xrandr"}).output);
    host.emplace(dir.path() / "home", dir.path(), HostProgram::Options{.display = server->displayName()});
    port = host->port();
    ASSERT_TRUE(port) << host->log();
    testing::pairNearby(*host, *port, identity, dir.path() / "pair.out");
  }

  static std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }
  std::string monitors() const { return server->run({"xrandr", "--listmonitors"}).output; }

  // A client that views the display and then runs `script` (a file of input commands).
  std::optional<testing::ClientProgram> phone(const std::string& name, const std::string& script, int seconds,
                                              const std::vector<std::string>& extra = {}) {
    const auto path = dir.path() / (name + ".script");
    std::FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(script.c_str(), file);
    std::fclose(file);
    std::vector<std::string> arguments{"127.0.0.1", std::to_string(*port), "--identity", identity.string(), "--name",
                                       "Test Phone", "--displays", "--screen", "393x852", "--scale", "3", "--decode-check",
                                       "--input", path.string(), "--seconds", std::to_string(seconds)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return std::make_optional<testing::ClientProgram>(dir.path() / (name + ".out"), arguments);
  }

  testing::TempDir dir;
  std::filesystem::path identity = dir.path() / "identity";
  std::optional<testing::XorgDummyServer> server;
  std::string own;
  std::optional<HostProgram> host;
  std::optional<std::uint16_t> port;
};

// Fill the Screen: a display of the phone's shape (each side even) appears beside the own
// monitor, the client's stream switches to it, and turning it off gives it back.
TEST_F(VirtualDisplaysProgram, FillTheScreenMakesAPhoneShapedDisplayAndGivesItBack) {
  // Fill the Screen goes off once the host has granted it and the client shows a picture of
  // the phone's shape, however long a loaded machine takes; the last wait leaves it time for the
  // first pictures of the own display again, and the test stops the client as soon as one has come.
  auto client = phone("fit", std::string(kFitAndBack), 300);
  ASSERT_TRUE(client);
  // The display is a monitor of the server from before the host grants it until the script has
  // seen its picture and turned it off: looked for all along.
  bool monitorSeen = false;
  ASSERT_TRUE(client->until([&] {
    monitorSeen = monitorSeen || monitors().find("Tavrel Test Phone 1180/") != std::string::npos;
    return contains(pictureSizes(client->out()), "1180x2556");
  }, testing::kProgramWait)) << client->out() << host->log();
  EXPECT_TRUE(host->logShows("fitscreen entered display=")) << host->log();
  // The scripted request is reported with its time, on the pictures' clock.
  EXPECT_NE(client->out().find("sent fitScreenRequest t="), std::string::npos) << client->out();
  EXPECT_TRUE(monitorSeen) << monitors();
  ASSERT_TRUE(host->logShows("vdisplay destroyed id=")) << host->log();
  // Its stream goes back to the own display.
  EXPECT_TRUE(client->until([&] {
    const auto sizes = pictureSizes(client->out());
    return !sizes.empty() && sizes.back() != "1180x2556";
  }, testing::kProgramWait)) << client->out();
  client->stop();
  EXPECT_EQ(client->exitCode(), std::optional<int>(0)) << client->out() << host->log();
  // The screen shrinks back just after the display goes.
  EXPECT_TRUE(testing::waitUntil([&] { return firstLine(server->run({"xrandr"}).output) == own; }))
      << server->run({"xrandr"}).output;
  EXPECT_EQ(monitors().find("Tavrel"), std::string::npos) << monitors();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

// An added display: listed in macDisplays, its own monitor on the server, moved, reshaped and
// removed; then sizes no display can have, each refused with nothing left behind.
TEST_F(VirtualDisplaysProgram, AnAddedDisplayIsListedMovedReshapedAndRemoved) {
  auto client = phone("add",
                      "wait 1500\nadd-display 0 640 480 1\nwait 4000\nreshape-display 1 800 600\nwait 4000\n"
                      "remove-display 1\nwait 2000\n"
                      "add-display 0 0 0 1\nadd-display 0 -640 480 1\nadd-display 0 nan 480 1\n"
                      "add-display 0 inf 480 1\nadd-display 0 100000 100000 3\nfit 0 0\nwait 2000\n",
                      24);
  ASSERT_TRUE(client);
  ASSERT_TRUE(host->logShows(" made id=")) << host->log();
  ASSERT_TRUE(client->until([&] { return monitors().find("Tavrel Display 1 640/") != std::string::npos; },
                            testing::kProgramWait))
      << monitors() << host->log();
  EXPECT_TRUE(client->shows("received macDisplays")) << client->out();
  ASSERT_TRUE(client->until([&] { return monitors().find("Tavrel Display 1 1600/") != std::string::npos; },
                            testing::kProgramWait))
      << monitors() << host->log();
  ASSERT_TRUE(host->logShows("removed (")) << host->log();
  EXPECT_EQ(client->exitCode(), std::optional<int>(0)) << client->out() << host->log();
  // Zero, negative and too large are refused with an answer; a non-finite size never gets
  // past the message decoder. No display of ours is left.
  const std::string log = host->log();
  std::size_t refused = 0;
  for (auto at = log.find("addDisplay request="); at != std::string::npos; at = log.find("addDisplay request=", at + 1)) {
    if (log.find(" refused — ", at) < log.find('\n', at)) ++refused;
  }
  EXPECT_EQ(refused, 3u) << log;
  EXPECT_NE(log.find("dropped addDisplay — non-finite or out-of-range numbers"), std::string::npos) << log;
  EXPECT_NE(log.find("fitscreen refused — 0x0 px is outside what it will build"), std::string::npos) << log;
  // The client reads each refusal's reason, not only the host's log.
  const std::string out = client->out();
  EXPECT_NE(out.find("received fitScreenState (sealed): Fill the Screen off: "), std::string::npos) << out;
  std::size_t answered = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("received displayAnswer (sealed): request ") && line.find(" refused: ") != std::string::npos) {
      ++answered;
    }
  }
  EXPECT_EQ(answered, 3u) << out;
  // The screen shrinks back just after the display goes.
  EXPECT_TRUE(testing::waitUntil([&] { return firstLine(server->run({"xrandr"}).output) == own; }))
      << server->run({"xrandr"}).output;
  EXPECT_EQ(monitors().find("Tavrel"), std::string::npos) << monitors();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

// The first display of the newest arrangement the client printed whose fields hold `match`.
std::optional<nlohmann::json> listedDisplay(const testing::ClientProgram& client, const nlohmann::json& match) {
  return client.until([&]() -> std::optional<nlohmann::json> {
    const auto events = client.events();
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
      if ((*event).value("kind", "") != "macDisplays") continue;
      for (const auto& display : (*event)["displays"]) {
        bool fits = true;
        for (const auto& [key, value] : match.items()) fits = fits && display.contains(key) && display[key] == value;
        if (fits) return display;
      }
      return std::nullopt;
    }
    return std::nullopt;
  });
}

// The display list names each display by the id `arrange` takes and the number
// `remove-display` takes: a person reads them off one run and uses them in the next.
TEST_F(VirtualDisplaysProgram, TheDisplayListsIdsDriveArrangeAndRemove) {
  auto adding = phone("list", "add-display 0 640 480 1\nawait displayAnswer 30\nawait macDisplays 30\n", 60, {"--json"});
  ASSERT_TRUE(adding);
  const auto answer = adding->event("received", {{"kind", "displayAnswer"}});
  ASSERT_TRUE(answer) << adding->out() << host->log();
  ASSERT_EQ((*answer)["accepted"], true) << answer->dump();
  const auto added = listedDisplay(*adding, {{"name", "Tavrel Display 1"}});
  ASSERT_TRUE(added) << adding->out();
  const auto own = listedDisplay(*adding, {{"of", "computer"}});
  ASSERT_TRUE(own) << adding->out();
  EXPECT_EQ((*added)["of"], "this-device");
  EXPECT_EQ((*added)["width"], 640.0);
  adding->stop();
  EXPECT_EQ(adding->exitCode(), std::optional<int>(0)) << adding->out() << host->log();
  ASSERT_NE(monitors().find("Tavrel Display 1 640/"), std::string::npos) << monitors();
  // The next run's video starts on a capture of its own: a client that joins the capture kept a
  // few seconds for the one that left is sent no picture of a still screen.
  ASSERT_TRUE(host->logShows("surface stopped after linger")) << host->log();

  // Placed below this computer's own display, then removed, by what the list said.
  const int below = static_cast<int>((*own)["height"].get<double>());
  const std::string id = std::to_string((*added)["id"].get<std::uint32_t>());
  const std::string number = std::to_string((*added)["number"].get<int>());
  auto moving = phone("arrange",
                      "arrange " + id + " 0 " + std::to_string(below) + "\nawait macDisplays 30\nremove-display " +
                          number + "\nawait macDisplays 30\n",
                      60, {"--json"});
  ASSERT_TRUE(moving);
  const auto moved = listedDisplay(*moving, {{"id", (*added)["id"]}, {"x", 0.0}, {"y", static_cast<double>(below)}});
  EXPECT_TRUE(moved) << moving->out() << host->log();
  ASSERT_TRUE(moving->event("inputFinished")) << moving->out() << host->log();
  ASSERT_TRUE(host->logShows("removed (")) << host->log();
  moving->stop();
  EXPECT_EQ(moving->exitCode(), std::optional<int>(0)) << moving->out() << host->log();
  EXPECT_TRUE(testing::waitUntil([&] { return monitors().find("Tavrel") == std::string::npos; })) << monitors();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

}  // namespace virtual_displays_e2e
}  // namespace
}  // namespace tavrel
