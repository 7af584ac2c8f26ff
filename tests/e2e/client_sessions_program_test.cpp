// A phone's life against the host program: the reference client pairs nearby (its user and
// the host's terminal see the same six digits), comes back with the same identity, runs the
// LAN session handshake, stays armed and gets the whole ready burst; and from the outside,
// the host serves nothing before a client is admitted and armed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/serial_queue.h"
#include "base/thread_pool.h"
#include "core/protocol/machine_fingerprint.h"
#include "platform/net/linux/asio_socket_factory.h"
#include "tests/e2e/program_device.h"
#include "tests/e2e/program_runs.h"
#include "tests/support/missing_part.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"
#include "tools/tavrel-client/phone_identity.h"
#include "tools/tavrel-client/tavrel_client.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

using testing::ClientProgram;
using testing::Device;

// The host program, without a display unless given one.
class Host : public testing::HostProgram {
 public:
  explicit Host(const std::filesystem::path& folder, std::optional<std::string> display = std::nullopt)
      : HostProgram(folder / "home", folder, {.display = std::move(display)}) {}
};

const std::vector<std::string> kReadyBurst = {
    "displayList", "curtainState",    "hostMuteState", "hostDisplayState", "hostLockState",
    "textInputFocus", "hostMacKind",  "notificationKey", "hostAppList", "hostDockApps",
    "hostRunningApps", "hostFeatures", "hostRelayInfo"};

class ClientSessionsProgram : public ::testing::Test {
 protected:
  // Pairs the identity in `identity` nearby, answering on the host's terminal.
  void pairNearby(Host& host, std::uint16_t port) {
    testing::pairNearby(host, port, identity, dir.path() / "pair.out");
    const std::string out = testing::readFile(dir.path() / "pair.out");
    EXPECT_NE(out.find("pairing paired with "), std::string::npos) << out;
  }

  testing::TempDir dir;
  std::filesystem::path identity = dir.path() / "identity";
};

TEST_F(ClientSessionsProgram, PairedPhoneArmsAndGetsTheWholeReadyBurst) {
  // A display to watch: a phone on a host without one is stopped as it starts to view.
  auto xvfb = testing::XvfbServer::start({.width = 640, .height = 480});
  if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
  Host host(dir.path(), xvfb->displayName());
  const auto port = host.port();
  ASSERT_TRUE(port) << host.log();
  ASSERT_TRUE(host.logShows("pairing armed automatically")) << host.log();
  pairNearby(host, *port);

  ClientProgram phone(dir.path() / "phone.out", {"127.0.0.1", std::to_string(*port), "--identity", identity.string(),
                                             "--handshake", "--media", "--name", "Test Phone", "--seconds", "5"});
  ASSERT_TRUE(phone.shows("LAN session armed")) << phone.out() << host.log();
  EXPECT_EQ(phone.exitCode(), std::optional<int>(0)) << phone.out();
  EXPECT_NE(phone.out().find("closed: Closed by client"), std::string::npos) << "still armed at the end"
                                                                              << phone.out() << host.log();
  EXPECT_NE(phone.out().find("received ping (sealed)"), std::string::npos) << phone.out();
  std::vector<std::string> burst;
  for (const auto& kind : phone.received(true)) {
    if (std::ranges::find(kReadyBurst, kind) != kReadyBurst.end()) burst.push_back(kind);
  }
  ASSERT_GE(burst.size(), kReadyBurst.size()) << phone.out();
  burst.resize(kReadyBurst.size());
  EXPECT_EQ(burst, kReadyBurst) << phone.out();
  EXPECT_NE(host.log().find("LAN session armed after sealed ack"), std::string::npos) << host.log();
  EXPECT_EQ(host.terminate(), 0) << host.log();
}

// A host without a display has nothing to show: a viewer is told so at once, in the sentence
// the host stops it with, instead of waiting for pictures that never come.
TEST_F(ClientSessionsProgram, AViewerOfAHostWithoutADisplayIsToldWhyAtOnce) {
  Host host(dir.path());
  const auto port = host.port();
  ASSERT_TRUE(port) << host.log();
  pairNearby(host, *port);
  ClientProgram phone(dir.path() / "viewer.out", {"127.0.0.1", std::to_string(*port), "--identity", identity.string(),
                                              "--video", (dir.path() / "screen.hevc").string(), "--seconds", "60"});
  ASSERT_TRUE(phone.shows("No display is connected to it. Connect a display, then try again.")) << phone.out()
                                                                                                << host.log();
  EXPECT_TRUE(host.logShows("no display to capture (lid open) — telling the device and stopping")) << host.log();
  EXPECT_EQ(phone.exitCode(), std::optional<int>(4)) << phone.out();
  EXPECT_EQ(host.terminate(), 0) << host.log();
}

// Requests sent plain before the capabilities get no answer, and the handshake completes.
// Once armed, a plain body ends the client.
TEST_F(ClientSessionsProgram, NothingButTheHandshakeBeforeArmingAndOnlySealedAfter) {
  Host host(dir.path());
  const auto port = host.port();
  ASSERT_TRUE(port) << host.log();
  pairNearby(host, *port);
  auto key = loadOrCreatePhoneIdentity(identity);
  ASSERT_TRUE(key) << key.error();

  Device device(*key);
  auto client = device.make();
  ClientCapabilities caps;
  caps.deviceName = "Test Phone";
  client->setCapabilities(caps);
  client->connect({"127.0.0.1", *port});
  ASSERT_TRUE(device.awaitReady());
  // Ahead of the answer to lanHello, on the same queue: these reach the host plain.
  const std::vector<TavrelMessage> requests = {
      msg::SetAudio{true},   msg::SetMic{true},        msg::SetCurtain{true},        msg::SetHostMute{true},
      msg::ClipboardText{"x"}, msg::SelectDisplay{1}, msg::RequestKeyframe{},       msg::RequestInstalledApps{},
      msg::SetLinkProbe{true}, msg::TypeText{"x"},     msg::ActivateApp{"a.b", false}};
  for (const auto& request : requests) client->send(request);
  // The host serves a connection's messages in order, so any answer to them would come
  // ahead of the accept.
  ASSERT_TRUE(device.awaitArmed()) << host.log();
  ASSERT_TRUE(host.logShows("LAN session armed after sealed ack")) << host.log();
  const auto received = device.received();
  const auto accept = std::ranges::find(received, "lanSessionAccept");
  ASSERT_NE(accept, received.end());
  EXPECT_EQ(std::vector<std::string>(received.begin(), accept), std::vector<std::string>{"lanHello"})
      << "nothing but the handshake before the accept";

  client->setSendsPlainWhileArmed(true);
  client->send(msg::SetCurtain{false});
  EXPECT_TRUE(device.awaitClose()) << host.log();
  EXPECT_TRUE(host.logShows("drop — ")) << host.log();
  EXPECT_EQ(host.terminate(), 0) << host.log();
}

TEST_F(ClientSessionsProgram, UntrustedAndSameMachineDevicesAreDroppedWithoutAnAccept) {
  Host host(dir.path());
  const auto port = host.port();
  ASSERT_TRUE(port) << host.log();

  // The stranger is told why and ends as failed; the host's terminal gives the step to pair.
  ClientProgram stranger(dir.path() / "stranger.out",
                     {"127.0.0.1", std::to_string(*port), "--handshake", "--seconds", "10"});
  EXPECT_EQ(stranger.exitCode(), std::optional<int>(4)) << stranger.out();
  EXPECT_NE(stranger.out().find("received lanHello"), std::string::npos) << stranger.out();
  EXPECT_EQ(stranger.out().find("lanSessionAccept"), std::string::npos) << stranger.out();
  EXPECT_NE(stranger.out().find("closed: Connection closed"), std::string::npos) << stranger.out();
  EXPECT_NE(stranger.out().find("tavrel-client: the host refused this device"), std::string::npos) << stranger.out();
  EXPECT_NE(stranger.out().find("--identity DIR --pair"), std::string::npos) << stranger.out();
  EXPECT_TRUE(host.logShows("drop — Untrusted Local — enroll via QR")) << host.log();
  EXPECT_TRUE(host.logShows("TavrelMac: refused a phone that is not paired")) << host.log();
  EXPECT_TRUE(host.outShows("tried to connect and was refused. To pair a phone, open the pairing window")) << host.out();

  // A device on this very machine, echoing its fingerprint, even with a paired identity.
  pairNearby(host, *port);
  auto key = loadOrCreatePhoneIdentity(identity);
  ASSERT_TRUE(key) << key.error();
  Device device(*key);
  auto client = device.make();
  ClientCapabilities caps;
  caps.deviceName = "Test Phone";
  caps.machineFingerprint = MachineFingerprint::current();
  if (!caps.machineFingerprint) GTEST_SKIP() << "this machine has no identifier";
  client->setCapabilities(caps);
  client->connect({"127.0.0.1", *port});
  EXPECT_TRUE(device.awaitClose()) << host.log();
  const auto received = device.received();
  EXPECT_EQ(std::ranges::find(received, "lanSessionAccept"), received.end());
  EXPECT_TRUE(host.logShows("drop — Same-machine fingerprint")) << host.log();
  EXPECT_EQ(host.terminate(), 0) << host.log();
}


// A mistake on the client's command line is named in one line, with the way to the options.
TEST(ClientProgramUsage, NamesTheArgumentItDoesNotTake) {
  struct Case {
    std::vector<std::string> arguments;
    std::string named;
  };
  const Case cases[] = {
      {{"127.0.0.1", "4000", "--bogus"}, "unknown option \"--bogus\""},
      {{"127.0.0.1", "4000", "--seconds", "soon"}, "--seconds takes a number of seconds above 0, not \"soon\""},
      {{"127.0.0.1", "4000", "--pixel", "50,"}, "--pixel does not take \"50,\""},
      {{"127.0.0.1", "4000", "--identity"}, "--identity needs a value"},
      {{"127.0.0.1", "port"}, "PORT must be a port number (1-65535), not \"port\""},
      {{"--p2p", "tvt1x", "--viewport", "wide"}, "--viewport does not take \"wide\""},
      // A lone option is no host name.
      {{"--frobnicate"}, "unknown option \"--frobnicate\""},
      {{"--p2p", "--json"}, "--p2p takes a connection ticket or pairing code first, not --json"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> command = {TAVREL_CLIENT_PROGRAM};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    const auto result = testing::runCommand(command);
    SCOPED_TRACE(c.named);
    EXPECT_EQ(result.exitCode, 2) << result.summary();
    EXPECT_TRUE(result.errors.starts_with("tavrel-client: " + c.named + "\nRun tavrel-client ")) << result.errors;
    EXPECT_EQ(std::ranges::count(result.errors, '\n'), 2) << result.errors;
  }
  const auto help = testing::runCommand({TAVREL_CLIENT_PROGRAM, "--help"});
  EXPECT_EQ(help.exitCode, 0) << help.summary();
  EXPECT_NE(help.output.find("usage: tavrel-client HOST PORT"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("    hide-screen on|off"), std::string::npos) << help.output;

  // What the client cannot read is its own failure, told before it dials (nothing listens on
  // the port).
  const auto unread = testing::runCommand(
      {TAVREL_CLIENT_PROGRAM, "127.0.0.1", "9", "--handshake", "--send", "/no/such/folder"});
  EXPECT_EQ(unread.exitCode, 2) << unread.summary();
  EXPECT_EQ(unread.errors, "tavrel-client: --send /no/such/folder: this client cannot read it (no such file or folder)\n");
}

}  // namespace
}  // namespace tavrel
