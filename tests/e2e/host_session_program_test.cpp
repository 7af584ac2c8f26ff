// The host program as a whole: it hosts through its session service, opens the pairing
// window on request, answers nearby pairing from its terminal, picks the X backends when an X
// display answers, and ends every client and exits 0 on SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/random.h"
#include "base/crypto/x25519.h"
#include "base/serial_queue.h"
#include "base/thread_pool.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/node_key.h"
#include "core/protocol/pairing_sas.h"
#include "platform/net/linux/asio_socket_factory.h"
#include "platform/net/tcp_listener.h"
#include "platform/storage/user_defaults.h"
#include "tests/e2e/program_runs.h"
#include "tests/support/missing_part.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"
#include "tools/tavrel-client/tavrel_client.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

using HostRun = testing::HostProgram;

// A phone on the LAN control connection: every message the host sends, and the close.
class Phone {
 public:
  Phone() : pool_(2), sockets_(pool_.ioContext()), queue_(pool_, "quolm.tavrel.test.phone") {
    auto secret = crypto::randomSecret(32);
    if (!secret) return;
    if (auto key = NodeKey::fromSecret(*secret)) identity_ = std::move(*key);
  }
  ~Phone() {
    if (client_) client_->close();
    queue_.sync([] {});
  }

  bool connect(std::uint16_t port) {
    if (!identity_) return false;
    client_ = TavrelClient::make(queue_, sockets_, *identity_);
    TavrelClient::Callbacks callbacks;
    callbacks.onMessage = [this](const TavrelMessage& message, bool) {
      std::lock_guard lock(mutex_);
      received_.push_back(message);
      changed_.notify_all();
    };
    callbacks.onClosed = [this](const std::string& reason) {
      std::lock_guard lock(mutex_);
      closed_ = reason;
      changed_.notify_all();
    };
    callbacks.onStateChange = [this](TavrelClient::State) {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    };
    client_->setCallbacks(std::move(callbacks));
    // A phone that pairs does not answer the host's lanHello with its capabilities: the host
    // would refuse the unknown phone there.
    client_->setAnswersLANHello(false);
    client_->connect({"127.0.0.1", port});
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return client_->state() == TavrelClient::State::ready; });
  }

  const std::string& endpointID() const { return identity_->endpointID(); }
  void send(TavrelMessage message) { client_->send(std::move(message)); }

  // The first message of type M the host sent.
  template <class M>
  std::optional<M> awaitMessage(std::chrono::seconds deadline = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<M> found;
    changed_.wait_for(lock, deadline, [&] {
      for (const auto& message : received_) {
        if (const auto* typed = message.getIf<M>()) {
          found = *typed;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<std::string> awaitClose(std::chrono::seconds deadline = 20s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, deadline, [&] { return closed_.has_value(); });
    return closed_;
  }

 private:
  ThreadPool pool_;
  AsioSocketFactory sockets_;
  SerialQueue queue_;
  std::optional<NodeKey> identity_;
  std::shared_ptr<TavrelClient> client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TavrelMessage> received_;
  std::optional<std::string> closed_;
};

// The phone's half of nearby pairing: its hello and the code it derives from the challenge.
struct PhonePairing {
  crypto::X25519PrivateKey ephemeral;
  Bytes ephemeralPublic;

  static std::optional<PhonePairing> make() {
    auto key = crypto::X25519PrivateKey::generate();
    if (!key) return std::nullopt;
    const auto publicKey = LANSessionCrypto::publicKeyBytes(*key);
    return PhonePairing{std::move(*key), Bytes(publicKey.begin(), publicKey.end())};
  }
  msg::PairingHello hello(const std::string& phoneEndpointID, const std::string& name) const {
    return msg::PairingHello{.phoneEndpointID = phoneEndpointID,
                             .phoneEphPublic = ephemeralPublic,
                             .phoneDisplayName = name,
                             .machineFingerprint = std::nullopt};
  }
  std::optional<std::string> code(const msg::PairingChallenge& challenge, const std::string& phoneEndpointID) const {
    const Bytes transcript = PairingSAS::pairingTranscript(challenge.nonce, challenge.macEndpointID, phoneEndpointID,
                                                           ephemeralPublic, challenge.macEphPublic);
    auto derived = PairingSAS::derive(ephemeral, challenge.macEphPublic, transcript);
    if (!derived) return std::nullopt;
    return *derived;
  }
};

// Whether the trusted phones stored in the current home name the phone.
bool isStoredAsTrusted(const std::string& phoneEndpointID) {
  const UserDefaults defaults;
  const auto stored = defaults.dataValue("quolm.tavrel.trustedPhones");
  if (!stored) return false;
  return std::string(stored->begin(), stored->end()).find(phoneEndpointID) != std::string::npos;
}

TEST(HostSessionProgram, HostsUntilSigtermThenEndsEveryClientAndExitsCleanly) {
  testing::TempDir dir;
  HostRun host(dir / "home", dir.path(), {.arguments = {"--pair"}});
  ASSERT_TRUE(host.started());
  const auto port = host.port();
  ASSERT_TRUE(port) << host.log();
  EXPECT_NE(host.log().find("TavrelMac: host starting (simulated display)"), std::string::npos) << host.log();
  // No relay is set: none is tried, the start says what is off and how to set it, and the
  // pairing window says why there is no code instead of waiting for one.
  EXPECT_NE(host.log().find("TavrelMac: no relay set — remote access and the pairing code are off; run tavrel-relay "
                            "and name it with TAVREL_P2P_RELAY"),
            std::string::npos)
      << host.log();
  EXPECT_TRUE(host.outShows("No pairing code: it needs a relay (run tavrel-relay and name it with TAVREL_P2P_RELAY)."))
      << host.out();
  EXPECT_TRUE(host.logShows("TavrelMac:p2p relay map = none")) << host.log();
  EXPECT_EQ(host.log().find(".invalid"), std::string::npos) << host.log();
  // The peer-to-peer socket is said where it is bound (this test binds it to loopback).
  EXPECT_TRUE(host.logShows("TavrelMac:p2p bound sockets 127.0.0.1:")) << host.log();
  EXPECT_EQ(host.log().find("p2p bound sockets 0.0.0.0"), std::string::npos) << host.log();

  Phone phone;
  ASSERT_TRUE(phone.connect(*port)) << host.log();
  ASSERT_TRUE(host.logShows("accept (peers=1)")) << host.log();

  EXPECT_EQ(host.terminate(), 0) << host.log();
  // The phone was told by its connection closing.
  EXPECT_TRUE(phone.awaitClose()) << host.log();
  const std::string log = host.log();
  EXPECT_NE(log.find("TavrelMac: host stopping on signal 15"), std::string::npos) << log;
  EXPECT_NE(log.find("TavrelMac: hosting stopped — every client ended, transports stopped"), std::string::npos) << log;
  EXPECT_NE(log.find("TavrelMac: host stopped"), std::string::npos) << log;
}

TEST(HostSessionProgram, RefusesUnknownArguments) {
  const auto result = testing::runCommand({TAVREL_HOST_PROGRAM, "--no-such-switch"});
  EXPECT_EQ(result.exitCode, 2) << result.summary();
  EXPECT_TRUE(result.errors.starts_with("tavrel-host: unknown option \"--no-such-switch\"\nusage: tavrel-host [--pair]"))
      << result.errors;
}

// The first start with nothing paired opens the pairing window by itself; a later start
// opens it only when asked with --pair. A nearby pairing hello tells which: a closed window
// refuses it, an open one answers with the challenge.
TEST(HostSessionProgram, PairSwitchOpensThePairingWindowOnALaterStart) {
  testing::TempDir dir;
  const auto home = dir / "home";
  {
    HostRun first(home, dir.path(), {});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.port()) << first.log();
    ASSERT_TRUE(first.logShows("pairing armed automatically")) << first.log();
    ASSERT_EQ(first.terminate(), 0) << first.log();
  }
  struct Case {
    std::vector<std::string> arguments;
    bool windowOpen;
  };
  for (const Case& c : {Case{{}, false}, Case{{"--pair"}, true}}) {
    SCOPED_TRACE(c.windowOpen ? "--pair" : "no switch");
    HostRun host(home, dir.path(), {.arguments = c.arguments});
    ASSERT_TRUE(host.started());
    const auto port = host.port();
    ASSERT_TRUE(port) << host.log();
    auto pairing = PhonePairing::make();
    ASSERT_TRUE(pairing);
    Phone phone;
    ASSERT_TRUE(phone.connect(*port)) << host.log();
    phone.send(pairing->hello(phone.endpointID(), "Test Phone"));
    if (c.windowOpen) {
      EXPECT_TRUE(phone.awaitMessage<msg::PairingChallenge>()) << host.log();
      EXPECT_TRUE(host.outShows("Test Phone wants to pair.")) << host.out();
    } else {
      const auto reject = phone.awaitMessage<msg::PairingReject>();
      ASSERT_TRUE(reject) << host.log();
      EXPECT_EQ(reject->reason, "This computer isn’t accepting nearby pairing right now");
      EXPECT_EQ(host.out().find("Pairing window open"), std::string::npos) << host.out();
    }
    EXPECT_EQ(host.terminate(), 0) << host.log();
  }
}

// While nothing is paired, a later start says how to open the pairing window and the command
// a phone pairs with, on the port of the last run; "p" and Return on the terminal open the
// window, and a pairing made then is told as a success. A port another program holds is given
// up for one the system picks.
TEST(HostSessionProgram, LaterStartSaysHowToPairOnTheSamePortAndPOpensTheWindow) {
  testing::TempDir dir;
  const auto home = dir / "home";
  const std::string client = TAVREL_CLIENT_PROGRAM;
  std::uint16_t firstPort = 0;
  {
    HostRun first(home, dir.path(), {});
    ASSERT_TRUE(first.started());
    const auto port = first.port();
    ASSERT_TRUE(port) << first.log();
    firstPort = *port;
    EXPECT_TRUE(first.outShows("pairs nearby with:\n  " + client + " 127.0.0.1 " + std::to_string(firstPort) +
                               " --identity ~/.tavrel-phone --pair"))
        << first.out();
    ASSERT_EQ(first.terminate(), 0) << first.log();
  }
  {
    HostRun host(home, dir.path(), {});
    ASSERT_TRUE(host.started());
    ASSERT_EQ(host.port(), std::optional<std::uint16_t>(firstPort)) << host.log();
    EXPECT_TRUE(host.outShows("Nothing is paired with this computer yet. To pair a phone, open the pairing window: "
                              "type p and press Return here (or start the host with --pair).\nThen, for the phone:\n  " +
                              client + " 127.0.0.1 " + std::to_string(firstPort) + " --identity ~/.tavrel-phone --pair"))
        << host.out();
    EXPECT_EQ(host.out().find("Pairing window open"), std::string::npos) << host.out();

    host.type("p");
    ASSERT_TRUE(host.outShows("Pairing window open (")) << host.out();
    testing::pairNearby(host, firstPort, dir / "identity", dir / "pair.out");
    EXPECT_TRUE(host.outShows("Paired Test Phone. It can connect now:\n  " + client)) << host.out();
    EXPECT_TRUE(host.logShows("TavrelMac: pairing succeeded — Test Phone is trusted now")) << host.log();
    ASSERT_EQ(host.terminate(), 0) << host.log();
  }

  ThreadPool pool(1);
  AsioSocketFactory sockets(pool.ioContext());
  TcpListener::Options options;
  options.host = "127.0.0.1";
  options.port = firstPort;
  auto taken = sockets.listen(std::move(options));
  ASSERT_TRUE(taken.has_value()) << taken.error().description();
  HostRun host(home, dir.path(), {});
  ASSERT_TRUE(host.started());
  const auto port = host.port();
  ASSERT_TRUE(port) << host.log();
  EXPECT_NE(*port, firstPort);
  EXPECT_TRUE(host.logShows("port " + std::to_string(firstPort) + " is taken")) << host.log();
  // With a phone paired, the terminal gives the command that watches the screen.
  EXPECT_TRUE(host.outShows("Watch and drive this computer from a paired phone:\n  " + client + " 127.0.0.1 " +
                            std::to_string(*port)))
      << host.out();
  (*taken)->cancel();
  EXPECT_EQ(host.terminate(), 0) << host.log();
}

// A phone asks to pair nearby: the terminal shows its name and the same six digits the phone
// derives, and the line typed on standard input decides.
TEST(HostSessionProgram, NearbyPairingIsAnsweredOnTheTerminal) {
  struct Case {
    const char* typed;
    bool accepted;
  };
  for (const Case& c : {Case{"a", true}, Case{"d", false}}) {
    SCOPED_TRACE(c.typed);
    testing::TempDir dir;
    // The host's home is this process's too, so its stored settings can be read back.
    testing::ScopedTavrelHome home;
    HostRun host(home.path(), dir.path(), {});
    ASSERT_TRUE(host.started());
    const auto port = host.port();
    ASSERT_TRUE(port) << host.log();
    ASSERT_TRUE(host.logShows("pairing armed automatically")) << host.log();

    auto pairing = PhonePairing::make();
    ASSERT_TRUE(pairing);
    Phone phone;
    ASSERT_TRUE(phone.connect(*port)) << host.log();
    phone.send(pairing->hello(phone.endpointID(), "Test Phone"));
    const auto challenge = phone.awaitMessage<msg::PairingChallenge>();
    ASSERT_TRUE(challenge) << host.log();
    const auto code = pairing->code(*challenge, phone.endpointID());
    ASSERT_TRUE(code);
    ASSERT_TRUE(host.outShows("Test Phone wants to pair.\nCode: " + *code + "\n")) << host.out();

    host.type(c.typed);
    if (c.accepted) {
      phone.send(msg::PairingConfirm{});
      const auto complete = phone.awaitMessage<msg::PairingComplete>();
      ASSERT_TRUE(complete) << host.log();
      EXPECT_FALSE(complete->displayName.empty());
    } else {
      const auto reject = phone.awaitMessage<msg::PairingReject>();
      ASSERT_TRUE(reject) << host.log();
      EXPECT_EQ(reject->reason, "Declined on the computer");
    }
    EXPECT_TRUE(phone.awaitClose()) << host.log();
    ASSERT_EQ(host.terminate(), 0) << host.log();
    // Only an accepted phone is remembered.
    EXPECT_EQ(isStoredAsTrusted(phone.endpointID()), c.accepted);
  }
}

TEST(HostSessionProgram, UsesTheXDisplayWhenItAnswersAndTheSimulatedOneOtherwise) {
  auto server = testing::XvfbServer::start();
  if (!server) TAVREL_MISSING_PART() << "Xvfb is not installed (scripts/install-deps installs it)";
  struct Case {
    std::optional<std::string> display;
    std::string startLine;
    bool fallsBack = false;
    testing::EnvironmentOverrides environment;
  };
  // The session bus of the Wayland cases answers nothing: no compositor offers its interfaces.
  const std::string noBus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tavrel-test-bus";
  const Case cases[] = {
      {server->displayName(), "TavrelMac: host starting (X display " + server->displayName() + ")"},
      {std::nullopt, "TavrelMac: host starting (simulated display)"},
      // A display nobody serves: the host says so and goes on simulated.
      {"/nonexistent/tavrel-test:0", "TavrelMac: host starting (simulated display)", true},
      // A Wayland session without GNOME's remote-desktop interfaces is not captured through its
      // X bridge, which shows only the bridge's own windows.
      {server->displayName(), "TavrelMac: host starting (simulated display)", true,
       {"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-tavrel-test", noBus}},
      // An X11 session naming a nested Wayland display stays on its X display.
      {server->displayName(), "TavrelMac: host starting (X display " + server->displayName() + ")", false,
       {"XDG_SESSION_TYPE=x11", "WAYLAND_DISPLAY=wayland-tavrel-test", noBus}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display.value_or("DISPLAY unset") + (c.environment.empty() ? "" : " " + c.environment.front()));
    testing::TempDir dir;
    HostRun host(dir / "home", dir.path(), {.display = c.display, .environment = c.environment});
    ASSERT_TRUE(host.started());
    // Listening means hosting started: permissions granted and the capture check passed.
    ASSERT_TRUE(host.port()) << host.log();
    const std::string log = host.log();
    EXPECT_NE(log.find(c.startLine), std::string::npos) << log;
    EXPECT_EQ(log.find("falling back to the simulated display") != std::string::npos, c.fallsBack) << log;
    EXPECT_EQ(host.terminate(), 0) << host.log();
  }
}

}  // namespace
}  // namespace tavrel
