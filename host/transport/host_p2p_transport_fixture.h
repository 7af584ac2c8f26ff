#pragma once

// A HostP2PTransport for tests: its queue on a ManualScheduler (virtual time, one thread), a
// SimNet with one relay, phones that dial it, and callbacks that record what they are told.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/protocol/tavrel_binary_codec.h"
#include "host/transport/connection_wrapping_network_fixture.h"
#include "host/transport/host_p2p_transport.h"
#include "host/transport/p2p_sim_fixture.h"

namespace tavrel::testing {

inline constexpr char kRelay[] = "https://relay-use.tavrel.invalid/";
inline constexpr char kOtherRelay[] = "https://relay-euw.tavrel.invalid/";
inline const std::string kToken(64, 'c');

// A network whose binds take a while, as a real one's may.
class SlowBindNetwork final : public P2PNetwork {
 public:
  SlowBindNetwork(std::shared_ptr<P2PNetwork> inner, double delay) : inner_(std::move(inner)), delay_(delay) {}
  Task<P2PResult<std::shared_ptr<P2PEndpoint>>> bind(P2PBindOptions options) override {
    return slowBind(inner_, delay_, std::move(options));
  }

 private:
  static Task<P2PResult<std::shared_ptr<P2PEndpoint>>> slowBind(std::shared_ptr<P2PNetwork> inner, double delay,
                                                                P2PBindOptions options) {
    co_await sleep(delay);
    co_return co_await inner->bind(std::move(options));
  }
  std::shared_ptr<P2PNetwork> inner_;
  double delay_;
};

// A network whose endpoints take a while between completing a handshake and handing the
// connection over, as a real admission's steps may.
inline Task<P2PResult<std::shared_ptr<P2PConnection>>> handOverAfter(double delay,
                                                                     P2PResult<std::shared_ptr<P2PConnection>> connection) {
  co_await sleep(delay);
  co_return connection;
}
inline std::shared_ptr<P2PNetwork> slowHandoverNetwork(std::shared_ptr<P2PNetwork> inner, double delay) {
  return std::make_shared<ConnectionWrappingNetwork>(
      std::move(inner), ConnectionWrappingNetwork::HandOver([delay](auto connection) {
        return handOverAfter(delay, std::move(connection));
      }));
}

class HostP2PTransportTest : public P2PSimFixture {
 protected:
  struct Phone {
    std::shared_ptr<P2PEndpoint> endpoint;
    std::shared_ptr<P2PConnection> connection;
    P2PStreamPair control;
  };

  void SetUp() override { net->addRelay(kRelay, SimPathSettings{.rttSeconds = 0.05}); }

  void TearDown() override {
    if (transport) transport->stop();
    scheduler.advance(1.0);
    transport.reset();
    P2PSimFixture::TearDown();
  }

  void makeTransport(std::shared_ptr<P2PNetwork> network = nullptr) {
    HostP2PTransport::Environment environment;
    environment.queues = &scheduler;
    environment.network = network ? std::move(network) : net->machine("mac");
    environment.loadNodeSecret = [this]() -> std::expected<crypto::SecretBytes, std::string> {
      if (secretFails) return std::unexpected("keychain locked");
      return crypto::SecretBytes::copyOf(Bytes(32, 0x42));
    };
    environment.relays = [this] { return relays; };
    environment.loadBoundSockets = [this] { return storedSockets; };
    environment.storeBoundSockets = [this](const std::vector<std::string>& sockets) { storedSockets = sockets; };
    transport = HostP2PTransport::make(std::move(environment));

    HostP2PTransport::Callbacks callbacks;
    callbacks.onStateChange = [this](const ConnectionState& state) {
      states.push_back(state);
      if (afterState) afterState();
    };
    callbacks.onClientAdded = [this](HostClientID id) { added.push_back(id); };
    callbacks.onClientRemoved = [this](HostClientID id) { removed.push_back(id); };
    callbacks.allocateClientID = [this]() -> std::optional<HostClientID> {
      if (busy) return std::nullopt;
      if (!nextIDs.empty()) {
        const HostClientID id = nextIDs.front();
        nextIDs.erase(nextIDs.begin());
        return id;
      }
      return HostClientID{Uuid::random()};
    };
    callbacks.releaseClientID = [this](HostClientID id) { released.push_back(id); };
    callbacks.onTicketUpdated = [this](const std::string& ticket, const std::optional<std::string>& hint) {
      tickets.emplace_back(ticket, hint.value_or(""));
    };
    callbacks.onHomeRelaysChanged = [this](const std::vector<std::string>& relays) { homeRelays.push_back(relays); };
    callbacks.onRelayReachChanged = [this](HostP2PTransport::RelayReach reach) { reaches.push_back(reach); };
    callbacks.onMessage = [this](HostClientID id, const TavrelMessage& message) { messages.emplace_back(id, message); };
    callbacks.onLinkStats = [this](HostClientID id, const LinkStats& stats) { linkStats.emplace_back(id, stats); };
    callbacks.onPathKindChanged = [this](HostClientID id, const HostP2PTransport::RemotePathKind& kind) {
      pathKinds.emplace_back(id, kind);
    };
    callbacks.onSessionSummary = [this](HostClientID id, const HostP2PTransport::RemoteSessionSummary& summary) {
      summaries.emplace_back(id, summary);
    };
    transport->setCallbacks(std::move(callbacks));
  }

  std::shared_ptr<P2PEndpoint> hostEndpoint() {
    return transport->queue().sync([this] { return transport->endpoint(); });
  }

  // A phone that dials the host directly and, unless told otherwise, opens its control stream.
  Phone dial(std::uint8_t seed, bool openControl = true, std::vector<std::string> alpns = {"quolm.tavrel/1"}) {
    Phone phone;
    P2PBindOptions options;
    options.secretKey = crypto::SecretBytes::copyOf(Bytes(32, seed));
    options.alpns = std::move(alpns);
    options.takesDatagrams = phoneTakesDatagrams;
    phone.endpoint = run(net->machine("phone" + std::to_string(seed))->bind(std::move(options))).value().value();
    auto host = hostEndpoint();
    EXPECT_TRUE(host);
    if (!host) return phone;
    P2PEndpointAddress address = host->address();
    address.relayURL.reset();
    phone.connection = run(phone.endpoint->connect(address)).value().value();
    if (openControl) {
      phone.control = run(phone.connection->openBi()).value().value();
      auto hello = ByteBuffer(TavrelBinaryCodec::encodeWithLengthPrefix(TavrelMessage(msg::Ping{})));
      EXPECT_TRUE(run(phone.control.send->writeAll(hello)).value().has_value());
    }
    scheduler.advance(0.1);
    return phone;
  }

  void startAndBind() {
    transport->start();
    scheduler.advance(0.5);
    ASSERT_TRUE(hostEndpoint()) << "the transport did not bind";
  }

  std::shared_ptr<HostP2PTransport> transport;

  bool secretFails = false;
  // The relays the host is given; none when a test sets none.
  std::vector<RelayEndpoint> relays = {{kRelay, 7842, kToken}, {kOtherRelay, 7842, kToken}};
  bool phoneTakesDatagrams = true;
  bool busy = false;
  std::vector<std::string> storedSockets;
  std::vector<HostClientID> nextIDs;

  std::vector<ConnectionState> states;
  // Runs after each published state, on the transport's queue.
  std::function<void()> afterState;
  std::vector<HostClientID> added;
  std::vector<HostClientID> removed;
  std::vector<HostClientID> released;
  std::vector<std::pair<std::string, std::string>> tickets;
  std::vector<std::vector<std::string>> homeRelays;
  std::vector<HostP2PTransport::RelayReach> reaches;
  std::vector<std::pair<HostClientID, TavrelMessage>> messages;
  std::vector<std::pair<HostClientID, LinkStats>> linkStats;
  std::vector<std::pair<HostClientID, HostP2PTransport::RemotePathKind>> pathKinds;
  std::vector<std::pair<HostClientID, HostP2PTransport::RemoteSessionSummary>> summaries;
};

}  // namespace tavrel::testing
