// The host program hosting a private X display for real: the reference client pairs nearby,
// comes back with the same identity, sees the screen (the stream is HEVC of the display's size,
// its pictures show what was painted where it was painted, and later what was painted after)
// and drives it (pointer, click, text and scroll land in a test window); a client that is not
// paired sees nothing; a client elsewhere pairs by the pairing code the host prints and sees
// the screen through a relay.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/protocol/tavrel_p2p_constants.h"
#include "tests/e2e/program_runs.h"
#include "tests/support/folder_watch.h"
#include "tests/support/missing_part.h"
#include "tests/support/network_namespace.h"
#include "tests/support/temp_dir.h"
#include "tools/tavrel-client/p2p_dial.h"
#include "tests/support/x11_painter.h"
#include "tests/support/x11_test_window.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

using testing::HostProgram;

using Picture = testing::DecodedPicture;
using ClientRun = testing::ClientProgram;

// The run of a viewing client that the test stops once it has the pictures it waits for. The
// run counts from before the client connects, and on a loaded machine connecting, arming and
// the first picture take seconds: the length only bounds a client that was never stopped.
constexpr const char* kViewingSeconds = "60";

class LiveHostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = testing::XvfbServer::start({.width = kWidth, .height = kHeight});
    if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
    host.emplace(dir.path() / "home", dir.path(), HostProgram::Options{.display = xvfb->displayName()});
    port = host->port();
    ASSERT_TRUE(port) << host->log();
  }

  // Pairs the identity in `identity` nearby, answering on the host's terminal.
  void pairNearby() { testing::pairNearby(*host, *port, identity, dir.path() / "pair.out"); }

  std::vector<std::string> viewer(const std::vector<std::string>& extra) {
    std::vector<std::string> arguments = {"127.0.0.1", std::to_string(*port), "--identity", identity.string(),
                                          "--name", "Test Phone"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  testing::TempDir dir;
  std::filesystem::path identity = dir.path() / "identity";
  std::optional<testing::XvfbServer> xvfb;
  std::optional<HostProgram> host;
  std::optional<std::uint16_t> port;
};

// A test pattern: each quadrant of the display its own colour, and a small square of a fifth
// colour at the centre. A picture whose crop is misplaced, mirrored or wrongly scaled shows a
// wrong colour at one of the probes.
struct Pattern {
  std::uint32_t topLeft, topRight, bottomLeft, bottomRight, centre;
};
constexpr Pattern kPattern{0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0xff00ff};
constexpr Pattern kTurned{0x0000ff, 0xff0000, 0xffff00, 0x00ff00, 0x00ffff};
const std::vector<std::string> kPatternProbes = {"--pixel", "25%,25%", "--pixel", "75%,25%", "--pixel", "25%,75%",
                                                 "--pixel", "75%,75%", "--pixel", "50%,50%"};

void paint(testing::X11Painter& painter, const Pattern& p, int width, int height) {
  painter.fill(0, 0, width / 2, height / 2, p.topLeft);
  painter.fill(width / 2, 0, width - width / 2, height / 2, p.topRight);
  painter.fill(0, height / 2, width / 2, height - height / 2, p.bottomLeft);
  painter.fill(width / 2, height / 2, width - width / 2, height - height / 2, p.bottomRight);
  painter.fill(width / 2 - 40, height / 2 - 40, 80, 80, p.centre);
}

bool shows(const Picture& picture, const Pattern& p) {
  const std::uint32_t wanted[] = {p.topLeft, p.topRight, p.bottomLeft, p.bottomRight, p.centre};
  if (picture.colours.size() != std::size(wanted)) return false;
  for (std::size_t i = 0; i < std::size(wanted); ++i) {
    if (!testing::coloursNear(picture.colours[i], wanted[i])) return false;
  }
  return true;
}

// The first picture from the `from`th on that shows the pattern.
std::optional<Picture> waitForPattern(const ClientRun& phone, const Pattern& p, std::size_t from = 0) {
  return phone.until([&]() -> std::optional<Picture> {
    const auto pictures = phone.pictures();
    for (std::size_t i = from; i < pictures.size(); ++i) {
      if (shows(pictures[i], p)) return pictures[i];
    }
    return std::nullopt;
  }, 20s);
}

// The client announces a phone's screen and views the whole display: the stream has the
// display's size and shows the pattern where it was painted, at once although nothing on the
// screen changes, and later its change. The pointer waits in a corner no probe looks at.
TEST_F(LiveHostProgram, PairedClientSeesTheWholeScreenAndItsChanges) {
  auto painter = testing::X11Painter::make(xvfb->displayName());
  ASSERT_TRUE(painter);
  painter->movePointer(kWidth - 4, kHeight - 4);
  paint(*painter, kPattern, kWidth, kHeight);
  pairNearby();

  const auto video = dir.path() / "screen.hevc";
  std::vector<std::string> options = {"--video", video.string(), "--seconds", kViewingSeconds};
  options.insert(options.end(), kPatternProbes.begin(), kPatternProbes.end());
  ClientRun phone(dir.path() / "phone.out", viewer(options));
  const auto first = waitForPattern(phone, kPattern);
  ASSERT_TRUE(first) << phone.out() << host->log();
  EXPECT_EQ(first->size, std::to_string(kWidth) + "x" + std::to_string(kHeight));
  const std::size_t before = phone.pictures().size();
  paint(*painter, kTurned, kWidth, kHeight);
  EXPECT_TRUE(waitForPattern(phone, kTurned, before)) << phone.out();
  phone.stop();
  ASSERT_EQ(phone.exitCode(), std::optional<int>(0)) << phone.out() << host->log();

  // The file holds the stream of the pictures the client decoded.
  const auto probe = testing::runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=codec_name,width,height", "-of", "csv=p=0:s=x", video.string()});
  ASSERT_EQ(probe.exitCode, 0) << probe.summary();
  EXPECT_EQ(probe.output, "hevcx" + first->size + "\n");
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

// A still screen: the client asks for a key frame as the host opens the media route and the
// host answers it although nothing changes, so the client gets its picture; stopped then, it
// ends with the frames it received counted (how soon, on virtual time: the pipeline's tests;
// here the run waits for the picture, as setting up a session takes seconds on a loaded
// machine). A disconnect does not make the host report a failed display wake: a host that
// cannot wake a display says so once.
TEST_F(LiveHostProgram, StillScreenGivesTheFirstFrameAtOnce) {
  auto painter = testing::X11Painter::make(xvfb->displayName());
  ASSERT_TRUE(painter);
  painter->movePointer(kWidth - 4, kHeight - 4);
  paint(*painter, kPattern, kWidth, kHeight);
  pairNearby();

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const auto out = dir.path() / ("still" + std::to_string(run) + ".out");
    ClientRun phone(out, viewer({"--video", (dir.path() / "still.hevc").string(), "--decode-check", "--seconds",
                                 kViewingSeconds}));
    EXPECT_TRUE(phone.until([&] { return !phone.pictures().empty(); }, 30s)) << phone.out() << host->log();
    phone.stop();
    EXPECT_EQ(phone.exitCode(), std::optional<int>(0)) << phone.out() << host->log();
    EXPECT_EQ(phone.out().find("video frames=0 "), std::string::npos) << phone.out();
    EXPECT_NE(phone.out().find("video frames="), std::string::npos) << phone.out();
  }
  EXPECT_EQ(host->log().find("keyframe REQUEST from client asks=2"), std::string::npos) << "every ask answered";
  const std::string log = host->log();
  if (const auto said = log.find("power display wake is not available"); said != std::string::npos) {
    EXPECT_EQ(log.find("power display wake is not available", said + 1), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("display wake failed"), std::string::npos) << log;

  // Hosting stops under a watching client: it sees its connection close, not a broken
  // session, and says the connection ended early.
  ClientRun watching(dir.path() / "watching.out", viewer({"--decode-check", "--seconds", "30"}));
  ASSERT_TRUE(watching.until([&] { return !watching.pictures().empty(); }, 20s)) << watching.out();
  EXPECT_EQ(host->terminate(), 0) << host->log();
  EXPECT_EQ(watching.exitCode(), std::optional<int>(4)) << watching.out();
  EXPECT_NE(watching.out().find("closed: Connection closed"), std::string::npos) << watching.out();
}

// In the peep mode the host streams a window of the phone's upright shape cut from the middle
// of the display: the pattern's centre is the picture's centre, and each quadrant stays in its
// corner of the picture.
TEST_F(LiveHostProgram, PeepClientSeesAPhoneShapedWindowOntoTheMiddle) {
  auto painter = testing::X11Painter::make(xvfb->displayName());
  ASSERT_TRUE(painter);
  painter->movePointer(4, 4);
  paint(*painter, kPattern, kWidth, kHeight);
  pairNearby();

  std::vector<std::string> options = {"--viewport", "peep", "--seconds", kViewingSeconds};
  options.insert(options.end(), kPatternProbes.begin(), kPatternProbes.end());
  ClientRun phone(dir.path() / "phone.out", viewer(options));
  const auto seen = waitForPattern(phone, kPattern);
  ASSERT_TRUE(seen) << phone.out() << host->log();
  int width = 0;
  int height = 0;
  ASSERT_EQ(std::sscanf(seen->size.c_str(), "%dx%d", &width, &height), 2) << seen->size;
  EXPECT_LT(width, height) << "an upright phone's shape";
  EXPECT_LT(height, kHeight);
  phone.stop();
  EXPECT_EQ(phone.exitCode(), std::optional<int>(0)) << phone.out();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

TEST_F(LiveHostProgram, PairedClientDrivesTheDisplay) {
  auto window = testing::X11TestWindow::make(xvfb->displayName());
  ASSERT_TRUE(window);
  pairNearby();
  const auto script = dir.path() / "input.txt";
  std::ofstream(script) << "move 300 200\nwait 100\nmove 640 400\nclick left\nwait 100\ntext \"hi\"\n"
                           "wait 100\nscroll 0 -40\n";
  ClientRun phone(dir.path() / "phone.out", viewer({"--input", script.string(), "--decode-check", "--seconds", "20"}));

  using Kind = testing::X11TestWindow::Kind;
  auto has = [](const std::vector<testing::X11TestWindow::Event>& events, auto match) {
    for (const auto& event : events) {
      if (match(event)) return true;
    }
    return false;
  };
  auto moved = [](int x, int y) {
    return [x, y](const auto& e) { return e.kind == Kind::motion && e.rootX == x && e.rootY == y; };
  };
  auto clicked = [](const auto& e) {
    return e.kind == Kind::buttonPress && e.button == 1 && e.rootX == 640 && e.rootY == 400;
  };
  auto typed = [](unsigned long keysym) {
    return [keysym](const auto& e) { return e.kind == Kind::keyPress && e.keysym == keysym; };
  };
  auto scrolled = [](const auto& e) { return e.kind == Kind::buttonPress && e.button >= 4 && e.button <= 7; };
  const auto events = window->waitFor(
      [&](const auto& so) { return has(so, clicked) && has(so, typed('i')) && has(so, scrolled); }, 30.0);
  EXPECT_TRUE(has(events, moved(300, 200))) << phone.out() << host->log();
  EXPECT_TRUE(has(events, moved(640, 400)));
  EXPECT_TRUE(has(events, clicked));
  EXPECT_TRUE(has(events, typed('h')));
  EXPECT_TRUE(has(events, typed('i')));
  EXPECT_TRUE(has(events, scrolled));
  phone.stop();
  EXPECT_EQ(phone.exitCode(), std::optional<int>(0)) << phone.out();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

TEST_F(LiveHostProgram, UnpairedClientGetsNoFrame) {
  ClientRun stranger(dir.path() / "stranger.out",
                     {"127.0.0.1", std::to_string(*port), "--decode-check", "--seconds", "5"});
  EXPECT_EQ(stranger.exitCode(), std::optional<int>(4)) << stranger.out();
  EXPECT_EQ(stranger.out().find("picture "), std::string::npos) << stranger.out();
  EXPECT_EQ(stranger.out().find("lanSessionAccept"), std::string::npos) << stranger.out();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

// The host and the client in network namespaces of their own, each linked only to an
// "internet" namespace that forwards nothing between them and holds the relay:
//
//   host 10.50.1.2 -- 10.50.1.1 internet (relay 10.50.0.1) 10.50.2.1 -- 10.50.2.2 client
//
// The host publishes a ticket naming the relay given to it; the client pastes the pairing code
// the host prints, which enrols it, and the screen reaches it through the relay.
TEST_F(LiveHostProgram, RemoteClientPairsByCodeAndSeesTheScreenThroughTheRelay) {
  using testing::NetworkNamespace;
  std::unique_ptr<NetworkNamespace> internet, hostSide, clientSide;
  for (auto* slot : {&internet, &hostSide, &clientSide}) {
    auto made = NetworkNamespace::create("live");
    if (!made) TAVREL_MISSING_PART() << "the relay test needs network namespaces (root and the ip tool): " << made.error();
    *slot = std::move(*made);
  }
  for (auto made : {internet->linkTo(*hostSide, "to-host", "10.50.1.1/24", "eth0", "10.50.1.2/24"),
                    internet->linkTo(*clientSide, "to-client", "10.50.2.1/24", "eth0", "10.50.2.2/24"),
                    hostSide->defaultRoute("10.50.1.1"), clientSide->defaultRoute("10.50.2.1")}) {
    ASSERT_TRUE(made) << made.error();
  }
  const auto relayAddress = internet->exec({"ip", "addr", "add", "10.50.0.1/32", "dev", "lo"});
  ASSERT_EQ(relayAddress.exitCode, 0) << relayAddress.summary();

  const auto relayLog = dir.path() / "relay.log";
  std::string relayCommand = "exec";
  for (const auto& word : internet->inside({TAVREL_RELAY_PROGRAM, "--listen", "10.50.0.1"})) {
    relayCommand += " " + testing::shellQuoted(word);
  }
  relayCommand += " 2>" + testing::shellQuoted(relayLog.string());
  auto relay = testing::ChildProcess::start(
      {"sh", "-c", relayCommand},
      {"TAVREL_RELAY_TOKEN=" + std::string(TavrelP2PConstants::defaultRelayAccessToken)});
  ASSERT_TRUE(relay);
  testing::FolderWatch watch(dir.path());
  ASSERT_TRUE(watch.until([&] { return testing::readFile(relayLog).find("relay: listening") != std::string::npos; },
                          10s))
      << testing::readFile(relayLog);

  // The fixture's host listens on loopback only; this one lives on the host side.
  host.reset();
  auto painter = testing::X11Painter::make(xvfb->displayName());
  ASSERT_TRUE(painter);
  painter->movePointer(kWidth - 4, kHeight - 4);
  paint(*painter, kPattern, kWidth, kHeight);
  host.emplace(dir.path() / "remote-home", dir.path(),
               HostProgram::Options{.display = xvfb->displayName(),
                                    .prefix = hostSide->inside({}),
                                    .environment = {"TAVREL_P2P_HOST=10.50.1.2",
                                                    "TAVREL_P2P_RELAY=https://10.50.0.1/"}});
  // Nothing is paired, so the pairing window opens by itself; its code names the relay once
  // the host is at home there.
  const auto code = host->until([&]() -> std::optional<std::string> {
    const std::string out = host->out();
    const std::string marker = "paste this pairing code:\n";
    const auto at = out.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + marker.size();
    const std::string text = out.substr(start, out.find('\n', start) - start);
    const auto target = P2PDialTarget::fromCode(text);
    if (!target || target->relayURL != "https://10.50.0.1/") return std::nullopt;
    return text;
  });
  ASSERT_TRUE(code) << host->out() << host->log();

  std::vector<std::string> options = {"--p2p", *code, "--name", "Remote Phone", "--seconds", kViewingSeconds};
  options.insert(options.end(), kPatternProbes.begin(), kPatternProbes.end());
  ClientRun phone(dir.path() / "remote.out", options, clientSide->inside({}));
  const auto seen = waitForPattern(phone, kPattern);
  ASSERT_TRUE(seen) << phone.out() << host->log() << testing::readFile(relayLog);
  EXPECT_EQ(seen->size, std::to_string(kWidth) + "x" + std::to_string(kHeight));
  EXPECT_NE(phone.out().find("received sessionTrust"), std::string::npos) << phone.out();
  const std::size_t before = phone.pictures().size();
  paint(*painter, kTurned, kWidth, kHeight);
  EXPECT_TRUE(waitForPattern(phone, kTurned, before)) << phone.out();
  phone.stop();
  EXPECT_EQ(phone.exitCode(), std::optional<int>(0)) << phone.out();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

}  // namespace
}  // namespace tavrel
