// The LAN transport's control connections, admission and session phases, driven
// by the reference client over the in-memory network, on virtual time.
#include "host/transport/host_network_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto/random.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/node_key.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "host/transport/host_network_service_fixture.h"
#include "tests/support/log_capture.h"
#include "tools/tavrel-client/tavrel_client.h"

namespace tavrel {
namespace {

using testing::LogCapture;

// One device on the other end of a control connection, with what it was told.
struct TestClient {
  std::unique_ptr<SerialExecutor> queue;
  std::shared_ptr<TavrelClient> client;
  std::vector<TavrelMessage> received;
  std::vector<bool> receivedSealed;
  std::optional<std::string> closedReason;
  HostClientID id;

  template <class M>
  int count() const {
    return static_cast<int>(std::count_if(received.begin(), received.end(),
                                          [](const TavrelMessage& m) { return m.is<M>(); }));
  }
};

// Both ends of one LAN session, made as the session layer and the device make them.
struct SessionPair {
  std::shared_ptr<LANSessionCrypto> host;
  std::shared_ptr<LANSessionCrypto> device;
  Bytes macEphPublic;

  static SessionPair make() {
    const Bytes transcript = *crypto::randomBytes(64);
    const auto macEph = *LANSessionCrypto::generateEphemeralPrivateKey();
    const auto phoneEph = *LANSessionCrypto::generateEphemeralPrivateKey();
    const auto macPublic = LANSessionCrypto::publicKeyBytes(macEph);
    const auto phonePublic = LANSessionCrypto::publicKeyBytes(phoneEph);
    SessionPair pair;
    pair.host = *LANSessionCrypto::deriveSession(macEph, phonePublic, transcript);
    pair.device = *LANSessionCrypto::deriveSession(phoneEph, macPublic, transcript);
    pair.macEphPublic = Bytes(macPublic.begin(), macPublic.end());
    return pair;
  }
};

class HostNetworkServiceTest : public testing::HostNetworkServiceFixture {
 protected:
  void TearDown() override {
    for (auto& c : clients) {
      if (c->client) c->client->close();
    }
    scheduler.runUntilIdle();
    clients.clear();
    HostNetworkServiceFixture::TearDown();
  }

  // A client that dialled, was admitted and whose control connection is ready.
  TestClient& connectClient(std::optional<std::string> deviceName = std::nullopt, const std::string& from = "") {
    const std::size_t before = added.size();
    TestClient& c = dial(from);
    // The client's side is ready as soon as the kernel has taken the connection, which can be
    // before the host admits it: wait for the host's own count.
    EXPECT_TRUE(pumpUntil([&] {
      return added.size() == before + 1 && ready.size() == added.size() &&
             c.client->state() == TavrelClient::State::ready;
    }));
    c.id = added.back();
    if (deviceName) {
      ClientCapabilities caps;
      caps.deviceName = *deviceName;
      c.client->setCapabilities(caps);
      c.client->sendCapabilities();
      EXPECT_TRUE(pumpUntil([&] { return hasMessage<msg::ClientCaps>(c.id); }));
    }
    return c;
  }

  // Dials without waiting for the host; from another address than the host's when given
  // (the service must then run on a LAN address, see serveOnLAN()).
  TestClient& dial(const std::string& from = "") {
    auto c = std::make_unique<TestClient>();
    c->queue = scheduler.makeQueue("client-" + std::to_string(clients.size()));
    SocketFactory& origin = from.empty() ? sockets() : network.host(from);
    c->client = TavrelClient::make(*c->queue, origin, *NodeKey::fromSecret(*crypto::randomSecret(32)));
    TestClient* raw = c.get();
    TavrelClient::Callbacks callbacks;
    callbacks.onMessage = [raw](const TavrelMessage& message, bool sealed) {
      raw->received.push_back(message);
      raw->receivedSealed.push_back(sealed);
    };
    callbacks.onClosed = [raw](const std::string& reason) { raw->closedReason = reason; };
    c->client->setCallbacks(std::move(callbacks));
    c->client->connect(lanHost ? NetEndpoint{*lanHost, service->listenerPort()} : hostEndpoint());
    clients.push_back(std::move(c));
    return *clients.back();
  }

  // Moves virtual time in half-second steps, the clients answering the heartbeat in between.
  void advanceAnswering(double seconds) {
    for (double left = seconds; left > 0; left -= 0.5) {
      scheduler.advance(std::min(0.5, left));
      settle();
    }
  }

  template <class M>
  bool hasMessage(HostClientID id) const {
    const auto all = messagesFrom(id);
    return std::any_of(all.begin(), all.end(), [](const TavrelMessage& m) { return m.is<M>(); });
  }

  int removedCount(HostClientID id) const { return static_cast<int>(std::count(removed.begin(), removed.end(), id)); }

  bool waitRemoved(const TestClient& c) {
    return pumpUntil([&] { return removedCount(c.id) > 0 && c.closedReason.has_value(); });
  }

  // Runs a session to `armed` with fresh keys; returns them.
  SessionPair armSession(TestClient& c) {
    SessionPair keys = SessionPair::make();
    c.client->expectLANSessionAccept(keys.device);
    scheduler.runUntilIdle();
    service->sendLANSessionAccept(c.id, keys.macEphPublic, Bytes(64, 0x5A), keys.host);
    EXPECT_TRUE(pumpUntil([&] { return hasMessage<msg::LanSessionAck>(c.id); }));
    service->armLANSession(c.id);
    return keys;
  }

  // Runs the service on a LAN address, so clients can dial from addresses of their own.
  void serveOnLAN() {
    lanHost = "10.0.0.1";
    makeService([&](HostNetworkService::Environment& environment) {
      environment.sockets = &network.host(*lanHost);
      environment.listenHost = "";
    });
    startService();
  }

  std::optional<std::string> lanHost;
  std::vector<std::unique_ptr<TestClient>> clients;
  // A network of the test's own; outlives the service, which TearDown ends.
  std::unique_ptr<SimNetwork> tightNetwork;
};

// --- Listener and advertisement.

TEST_F(HostNetworkServiceTest, SecondStartReplacesTheListenerAndKeepsClients) {
  startService();
  TestClient& c = connectClient("Phone");
  service->start();
  ASSERT_TRUE(pumpUntil([&] { return service->listenerPort() != 0; }));
  settle();
  EXPECT_TRUE(removed.empty());
  c.client->sendPing();
  EXPECT_TRUE(pumpUntil([&] { return c.count<msg::Pong>() > 0; }));
  // The new listener admits.
  connectClient("Tablet");
  EXPECT_EQ(added.size(), 2u);
}

// --- Admission and the published state.

TEST_F(HostNetworkServiceTest, RefusedDialIsClosedAndLogged) {
  refuseClients = true;
  startService();
  LogCapture log;
  TestClient& c = dial();
  ASSERT_TRUE(pumpUntil([&] { return c.closedReason.has_value(); }));
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(log.matching("reject dial"),
            std::vector<std::string>{"TavrelMac: reject dial — at maxSimultaneousClients=9223372036854775807"});
}

// Squatters that re-dial the moment they are dropped once kept a paired phone out for good:
// a newcomer at the cap now takes the place of the oldest unarmed connection, and one
// address holds a share of the places only.
TEST_F(HostNetworkServiceTest, UnarmedPlacesTurnOverOldestFirstAndOneAddressHoldsItsShare) {
  serveOnLAN();
  TestClient& armed = connectClient(std::nullopt, "10.0.9.1");
  armSession(armed);
  constexpr std::size_t share = HostNetworkService::maxUnarmedPerAddress;
  constexpr std::size_t addresses = HostNetworkService::maxUnarmedConnections / share;
  std::vector<TestClient*> squatters;
  for (std::size_t a = 0; a < addresses; ++a) {
    for (std::size_t i = 0; i < share; ++i) squatters.push_back(&connectClient(std::nullopt, "10.0.1." + std::to_string(a)));
  }
  EXPECT_TRUE(removed.empty()) << "armed connections take no unarmed place";

  LogCapture log;
  // One more from the first address: that address's oldest goes, nobody else's.
  TestClient& more = connectClient(std::nullopt, "10.0.1.0");
  ASSERT_TRUE(waitRemoved(*squatters[0]));
  EXPECT_EQ(removed.size(), 1u);

  // A phone from elsewhere at the full cap: a squatter goes, and the phone arms.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::size_t before = removed.size();
    TestClient& phone = connectClient(std::nullopt, "10.0.5.5");
    ASSERT_EQ(removed.size(), before + 1);
    EXPECT_TRUE(std::ranges::any_of(squatters, [&](const TestClient* s) { return s->id == removed.back(); }))
        << "a squatter made room";
    armSession(phone);
    EXPECT_TRUE(service->isArmed(phone.id));
    // The dropped squatter re-dials at once and takes the free place again, not the phone's.
    connectClient(std::nullopt, "10.0.2." + std::to_string(attempt));
    EXPECT_EQ(removedCount(phone.id), 0);
  }
  EXPECT_EQ(removedCount(armed.id), 0);
  EXPECT_EQ(removedCount(more.id), 0);
  EXPECT_EQ(log.count("connections without a LAN session"), 4u);
  EXPECT_EQ(log.count("drop — oldest of 32 connections without a LAN session (8 from its address)"), 1u);
}

// Who makes room, in turn: a connection that has not answered the greeting before one that
// has (a phone answers at once), then one of the address holding the most places, then the
// oldest. A flood from the phone's own address, or from a few others, turns over its own.
TEST_F(HostNetworkServiceTest, SilentConnectionsOfTheBusiestAddressMakeRoomFirst) {
  serveOnLAN();
  constexpr std::size_t share = HostNetworkService::maxUnarmedPerAddress;
  TestClient& phone = connectClient(std::nullopt, "10.0.1.0");
  msg::ClientCaps caps;
  caps.caps.deviceName = "Phone";
  phone.client->send(caps);
  ASSERT_TRUE(pumpUntil([&] { return hasMessage<msg::ClientCaps>(phone.id); }));
  for (int i = 0; i < 50; ++i) connectClient(std::nullopt, "10.0.1.0");
  EXPECT_EQ(removedCount(phone.id), 0) << "it answered: silent squatters of its address go first";
  EXPECT_EQ(removed.size(), 51u - share);

  // Three more addresses fill the cap; a lone dial from a fifth then takes a place of the
  // busiest address, and a second lone dial does not push out the first.
  for (int a = 2; a <= 4; ++a) {
    for (std::size_t i = 0; i < share; ++i) connectClient(std::nullopt, "10.0.1." + std::to_string(a));
  }
  const std::size_t before = removed.size();
  TestClient& lone = connectClient(std::nullopt, "10.0.9.9");
  TestClient& other = connectClient(std::nullopt, "10.0.9.8");
  EXPECT_EQ(removed.size(), before + 2);
  EXPECT_EQ(removedCount(lone.id), 0);
  EXPECT_EQ(removedCount(other.id), 0);
  EXPECT_EQ(removedCount(phone.id), 0);
}

TEST_F(HostNetworkServiceTest, TurnedOverPlacesAreLoggedWithinTheBudgetAndPairingIsNeverTurnedOver) {
  serveOnLAN();
  TestClient& pairing = connectClient(std::nullopt, "10.0.1.0");
  msg::PairingHello hello;
  hello.phoneEndpointID = std::string(64, 'b');
  hello.phoneEphPublic = Bytes(32, 7);
  hello.phoneDisplayName = "Phone";
  pairing.client->send(hello);
  ASSERT_TRUE(pumpUntil([&] { return hasMessage<msg::PairingHello>(pairing.id); }));

  LogCapture log;
  for (int i = 0; i < 100; ++i) connectClient(std::nullopt, "10.0.1.0");
  EXPECT_EQ(removedCount(pairing.id), 0) << "the client in nearby pairing keeps its place";
  EXPECT_EQ(removed.size(), 100u - (HostNetworkService::maxUnarmedPerAddress - 1));
  EXPECT_EQ(log.count("connections without a LAN session"),
            static_cast<std::size_t>(HostNetworkService::refusedDialLogBurst));
}

TEST_F(HostNetworkServiceTest, UnarmedConnectionsLiveTwentySecondsSoTheCapCannotBeHeld) {
  serveOnLAN();
  TestClient& armed = connectClient(std::nullopt, "10.0.9.1");
  armSession(armed);
  // Squatters: they answer every ping and never prove a session.
  constexpr std::size_t share = HostNetworkService::maxUnarmedPerAddress;
  for (std::size_t i = 0; i < HostNetworkService::maxUnarmedConnections; ++i) {
    connectClient(std::nullopt, "10.0.1." + std::to_string(i / share));
  }
  LogCapture log;
  TestClient& early = dial("10.0.2.1");
  ASSERT_TRUE(pumpUntil([&] { return removed.size() == 1u; })) << "the newcomer took the oldest one's place";
  EXPECT_EQ(removedCount(early.id), 0);

  advanceAnswering(HostNetworkService::unarmedLifetime - 0.5);
  EXPECT_EQ(removed.size(), 1u);
  advanceAnswering(1.0);
  EXPECT_EQ(removed.size(), HostNetworkService::maxUnarmedConnections + 1);
  EXPECT_EQ(removedCount(armed.id), 0);
  EXPECT_EQ(log.count("drop — No LAN session within 20 s of admission"), HostNetworkService::maxUnarmedConnections);

  // The places are free again.
  TestClient& good = connectClient();
  EXPECT_EQ(removedCount(good.id), 0);
  advanceAnswering(HostNetworkService::unarmedLifetime * 2);
  EXPECT_EQ(removedCount(armed.id), 0) << "an armed client lives on";
}

TEST_F(HostNetworkServiceTest, OneClientInNearbyPairingGetsTimeForPeopleToCompareCodes) {
  startService();
  TestClient& pairing = connectClient();
  TestClient& other = connectClient();
  msg::PairingHello hello;
  hello.phoneEndpointID = std::string(64, 'b');
  hello.phoneEphPublic = Bytes(32, 7);
  hello.phoneDisplayName = "Phone";
  pairing.client->send(hello);
  other.client->send(hello);
  ASSERT_TRUE(pumpUntil([&] { return hasMessage<msg::PairingHello>(other.id); }));

  advanceAnswering(HostNetworkService::unarmedLifetime + 1);
  EXPECT_EQ(removedCount(other.id), 1) << "only one pairing at a time gets the longer life";
  EXPECT_EQ(removedCount(pairing.id), 0);
  advanceAnswering(HostNetworkService::nearbyPairingLifetime - HostNetworkService::unarmedLifetime - 2);
  EXPECT_EQ(removedCount(pairing.id), 0);
  advanceAnswering(2);
  EXPECT_EQ(removedCount(pairing.id), 1);

  // With the first one gone, the next pairing client gets it.
  TestClient& next = connectClient();
  next.client->send(hello);
  advanceAnswering(HostNetworkService::unarmedLifetime + 1);
  EXPECT_EQ(removedCount(next.id), 0);
}

TEST_F(HostNetworkServiceTest, AReKeyGivesTheClientTheUnarmedDeadlineAgain) {
  startService();
  TestClient& c = connectClient();
  armSession(c);
  advanceAnswering(HostNetworkService::unarmedLifetime + 5);
  ASSERT_EQ(removedCount(c.id), 0);
  // A re-key the client answers but the session layer never confirms.
  SessionPair keys = SessionPair::make();
  c.client->expectLANSessionAccept(keys.device);
  settle();
  service->sendLANSessionAccept(c.id, keys.macEphPublic, Bytes(64, 0x5A), keys.host);
  advanceAnswering(HostNetworkService::unarmedLifetime - 0.5);
  EXPECT_EQ(removedCount(c.id), 0);
  advanceAnswering(1.0);
  EXPECT_EQ(removedCount(c.id), 1);
}

TEST_F(HostNetworkServiceTest, RefusedDialLinesAreRateLimitedAndCounted) {
  refuseClients = true;
  startService();
  LogCapture log;
  for (int i = 0; i < 20; ++i) dial();
  ASSERT_TRUE(pumpUntil([&] {
    return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->closedReason.has_value(); });
  }));
  EXPECT_EQ(log.count("reject dial"), static_cast<std::size_t>(HostNetworkService::refusedDialLogBurst));
  scheduler.advance(HostNetworkService::refusedDialLogWindow);
  dial();
  ASSERT_TRUE(pumpUntil([&] { return clients.back()->closedReason.has_value(); }));
  EXPECT_EQ(log.count("TavrelMac: 15 more refused dials not logged"), 1u);
  EXPECT_EQ(log.count("reject dial"), static_cast<std::size_t>(HostNetworkService::refusedDialLogBurst) + 1);
}

TEST_F(HostNetworkServiceTest, DeviceNamesAreEscapedAndCutBeforeTheyAreKept) {
  startService();
  connectClient("iPad\nTavrelMac: forged line");
  EXPECT_EQ(states.back(), ConnectionState::connected({"iPad\\nTavrelMac: forged line"}));
  TestClient& huge = connectClient(std::string(4 * 1024 * 1024, 'x'));
  const auto names = states.back().peerNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], std::string(HostNetworkService::peerNameMaxCharacters - 1, 'x') + "…");
  // The session layer still gets the message as it came, and judges it itself.
  const auto fromHuge = messagesFrom(huge.id);
  ASSERT_FALSE(fromHuge.empty());
  ASSERT_TRUE(fromHuge.back().is<msg::ClientCaps>());
  EXPECT_EQ(fromHuge.back().getIf<msg::ClientCaps>()->caps.deviceName.size(), 4u * 1024 * 1024);
}

TEST_F(HostNetworkServiceTest, MessageLinesAreLimitedPerClientAndTheRestCounted) {
  startService();
  TestClient& c = connectClient();
  LogCapture log;
  for (int i = 0; i < 50; ++i) c.client->send(msg::PasteText{"flood"});
  ASSERT_TRUE(pumpUntil([&] { return messagesFrom(c.id).size() >= 50; }));
  EXPECT_EQ(log.count("TCP decoded pasteText"), static_cast<std::size_t>(HostNetworkService::messageLogBurst));
  advanceAnswering(HostNetworkService::messageLogWindow);
  c.client->send(msg::PasteText{"later"});
  ASSERT_TRUE(pumpUntil([&] { return log.count("TCP decoded pasteText") == 6; }));
  EXPECT_EQ(log.count("client=" + c.id.shortID() + " 45 more message lines not logged"), 1u);
  // What is left out when the client goes is reported then.
  for (int i = 0; i < 10; ++i) c.client->send(msg::PasteText{"again"});
  settle();
  service->drop(c.id, "test over");
  ASSERT_TRUE(waitRemoved(c));
  EXPECT_EQ(log.count("client=" + c.id.shortID() + " 6 more message lines not logged"), 1u);
}

TEST_F(HostNetworkServiceTest, ClientThatFloodsPingsAndNeverReadsIsDroppedAtTheSendQueueCap) {
  // Small socket buffers and a small cap: the same fault, reached with thousands of pings
  // rather than hundreds of thousands.
  SimNetwork::Options options = instantNetwork();
  options.tcpSendBufferBytes = 16 * 1024;
  options.tcpReceiveBufferBytes = 16 * 1024;
  tightNetwork = std::make_unique<SimNetwork>(scheduler, options);
  constexpr std::size_t cap = 256 * 1024;
  makeService([&](HostNetworkService::Environment& environment) {
    environment.sockets = &tightNetwork->host("127.0.0.1");
    environment.controlSendQueueCap = cap;
  });
  startService();
  const NetEndpoint host{"127.0.0.1", service->listenerPort()};
  // A bare connection that sends and never reads.
  auto queue = scheduler.makeQueue("flooder");
  auto flooder = tightNetwork->host("127.0.0.1").dial(host);
  flooder->start(*queue);
  ASSERT_TRUE(pumpUntil([&] { return ready.size() == 1; }));
  const HostClientID id = added.back();
  LogCapture log;
  const Bytes ping = TavrelBinaryCodec::encodeWithLengthPrefix(msg::Ping{});
  // Each pong costs its frame and its bookkeeping; this many pings overrun the cap.
  const std::size_t pings = (cap + 2 * 16 * 1024) / ping.size();
  const std::size_t perSend = 1'000;
  for (std::size_t sent = 0; sent < pings && removed.empty(); sent += perSend) {
    Bytes burst;
    for (std::size_t i = 0; i < perSend; ++i) burst.insert(burst.end(), ping.begin(), ping.end());
    flooder->send(ByteBuffer(std::move(burst)));
    settle();
  }
  ASSERT_EQ(removed, std::vector<HostClientID>{id});
  const auto drops = log.matching("drop — Send queue full: ");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_NE(drops[0].find("B not taken by the client (limit " + std::to_string(cap) + " B)"),
            std::string::npos)
      << drops[0];
  flooder->cancel();
}

TEST_F(HostNetworkServiceTest, AcceptLineCountsPeers) {
  startService();
  LogCapture log;
  for (int i = 0; i < 3; ++i) connectClient();
  const auto lines = log.matching(" accept (peers=");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "TavrelMac:client=" + added[2].shortID() + " accept (peers=3)");
}

TEST_F(HostNetworkServiceTest, ConnectedStateNamesEveryClientInScalarOrder) {
  startService();
  connectClient("iPhone");
  EXPECT_EQ(states.back(), ConnectionState::connected({"iPhone"}));
  // A ready control connection alone is still "connecting" until the next recomputation.
  states.clear();
  TestClient& second = dial();
  ASSERT_TRUE(pumpUntil([&] { return ready.size() == 2; }));
  second.id = added.back();
  EXPECT_EQ(states.back(), ConnectionState::connected({"iPhone", "iPhone"}));
  for (const char* name : {"alpha", "Zed", "iPad"}) connectClient(name);
  EXPECT_EQ(states.back(), ConnectionState::connected({"Zed", "alpha", "iPad", "iPhone", "iPhone"}));
}

// --- Frames.

TEST_F(HostNetworkServiceTest, FrameOfSixteenMebibytesIsAcceptedOneByteMoreDrops) {
  startService();
  TestClient& c = connectClient();
  // A pasteImage whose body is exactly the limit.
  Bytes image(16);
  const std::size_t overhead = TavrelBinaryCodec::encode(msg::PasteImage{image}).size() - image.size();
  image.assign(HostNetworkService::controlFrameLimit - overhead, 0x42);
  ASSERT_EQ(TavrelBinaryCodec::encode(msg::PasteImage{image}).size(),
            static_cast<std::size_t>(HostNetworkService::controlFrameLimit));
  LogCapture log;
  c.client->send(msg::PasteImage{image});
  ASSERT_TRUE(pumpUntil([&] { return hasMessage<msg::PasteImage>(c.id); }));
  EXPECT_EQ(log.count("TCP decoded pasteImage bytes=" + std::to_string(image.size())), 1u);

  // Only the length word of the next one: it is refused before its body arrives.
  c.client->sendRawFrame({0x01, 0x00, 0x00, 0x01});
  ASSERT_TRUE(waitRemoved(c));
  EXPECT_EQ(log.count("drop — Framing error: frameTooLarge(16777217)"), 1u);
}

TEST_F(HostNetworkServiceTest, UnknownOpcodeIsSkippedAndItsLinesRateLimited) {
  ASSERT_FALSE(TavrelBinaryCodec::decode(Bytes{0xEE}));
  ASSERT_EQ(TavrelBinaryCodec::decode(Bytes{0xEE}).error().kind, TavrelProtocolError::Kind::unsupportedMessageType);
  startService();
  TestClient& c = connectClient();
  LogCapture log;
  for (int i = 0; i < 20; ++i) c.client->sendRawBody({0xEE, 0x01});
  c.client->sendPing();
  ASSERT_TRUE(pumpUntil([&] { return c.count<msg::Pong>() > 0; }));
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(log.count("ignore unsupported control opcode=0xee"), static_cast<std::size_t>(HostNetworkService::unsupportedFrameLogBurst));
  // The next window reports what was left out, then logs again.
  advanceAnswering(HostNetworkService::unsupportedFrameLogWindow);
  c.client->sendRawBody({0xEE});
  ASSERT_TRUE(pumpUntil([&] { return log.count("opcode=0xee") == 6; }));
  EXPECT_EQ(log.count("15 more unsupported control frames not logged"), 1u);
}

TEST_F(HostNetworkServiceTest, PingIsAnsweredAndStillReachesTheSessionLayer) {
  startService();
  TestClient& c = connectClient();
  c.client->sendPing();
  ASSERT_TRUE(pumpUntil([&] { return c.count<msg::Pong>() == 1 && hasMessage<msg::Ping>(c.id); }));
}

TEST_F(HostNetworkServiceTest, MalformedBodyDropsWithProtocolError) {
  startService();
  TestClient& c = connectClient();
  LogCapture log;
  c.client->sendRawBody({static_cast<std::uint8_t>(TavrelMessageType::udpPort), 0x01});  // port cut short
  ASSERT_TRUE(waitRemoved(c));
  EXPECT_EQ(log.count("drop — Protocol error: insufficientData"), 1u);
  EXPECT_EQ(*c.closedReason, "Connection closed");
}

// --- Heartbeat.

TEST_F(HostNetworkServiceTest, SilentClientIsDroppedOnTheFirstTickAfterSixSeconds) {
  startService();
  TestClient& c = connectClient();
  c.client->setAnswersPings(false);
  LogCapture log;
  // Input without heartbeats does not count as a sign of life.
  for (int tick = 1; tick <= 3; ++tick) {
    c.client->send(msg::PasteText{"still typing"});
    scheduler.advance(2.0);
    settle();
    EXPECT_TRUE(removed.empty()) << "dropped after " << 2 * tick << " s";
  }
  scheduler.advance(2.0);
  ASSERT_TRUE(waitRemoved(c));
  EXPECT_EQ(log.matching("heartbeat silent"),
            std::vector<std::string>{"TavrelMac:client=" + c.id.shortID() +
                                     " heartbeat silent 8.0s (limit 6.0s, everHeard=1)"});
  EXPECT_EQ(log.count("drop — Heartbeat timed out"), 1u);
  EXPECT_GE(c.count<msg::Ping>(), 3);
}

TEST_F(HostNetworkServiceTest, AnsweringClientStaysConnected) {
  startService();
  TestClient& c = connectClient();
  // Armed, so that only the heartbeat decides over the 20 s.
  armSession(c);
  for (int tick = 1; tick <= 10; ++tick) {
    scheduler.advance(2.0);
    ASSERT_TRUE(pumpUntil([&] { return c.count<msg::Pong>() + c.count<msg::Ping>() >= tick; }));
    // The pong has to be back before the next tick.
    ASSERT_TRUE(pumpUntil([&] {
      return static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                            [](const Received& r) { return r.message.is<msg::Pong>(); })) >= tick;
    }));
  }
  EXPECT_TRUE(removed.empty());
}

// --- Ending clients.

TEST_F(HostNetworkServiceTest, ClientClosingItsSideIsDroppedOnce) {
  startService();
  TestClient& c = connectClient();
  LogCapture log;
  c.client->send(msg::PasteText{"bye"});
  c.client->close();
  ASSERT_TRUE(pumpUntil([&] { return removedCount(c.id) == 1; }));
  settle();
  EXPECT_EQ(removedCount(c.id), 1);
  EXPECT_TRUE(hasMessage<msg::PasteText>(c.id)) << "frames that came with the close are handled first";
  EXPECT_EQ(log.count("drop — Connection closed"), 1u);
  EXPECT_EQ(states.back(), ConnectionState::advertising());
}

TEST_F(HostNetworkServiceTest, StopClientSendsStopStreamThenDrops) {
  startService();
  TestClient& c = connectClient();
  LogCapture log;
  service->stopClient(c.id, "quitting");
  ASSERT_TRUE(waitRemoved(c));
  ASSERT_EQ(c.count<msg::StopStream>(), 1);
  EXPECT_EQ(c.received.back().getIf<msg::StopStream>()->reason, "quitting");
  EXPECT_EQ(log.count("stop — quitting"), 1u);
  EXPECT_EQ(log.count("drop — Stopped: quitting"), 1u);
}

TEST_F(HostNetworkServiceTest, SendAndDropDeliversTheMessageFirst) {
  startService();
  TestClient& c = connectClient();
  service->sendAndDrop(msg::StopStream{"bye"}, c.id, "Done");
  ASSERT_TRUE(waitRemoved(c));
  EXPECT_EQ(c.count<msg::StopStream>(), 1);
}

TEST_F(HostNetworkServiceTest, OperationsOnUnknownClientsCallNothing) {
  startService();
  LogCapture log;
  const HostClientID stranger{Uuid::random()};
  service->send(msg::Ping{}, stranger);
  service->sendAndDrop(msg::Ping{}, stranger, "x");
  service->stopClient(stranger, "x");
  service->drop(stranger, "gone");
  scheduler.runUntilIdle();
  service->sendLANSessionAccept(stranger, Bytes(32), Bytes(64), SessionPair::make().host);
  service->armLANSession(stranger);
  service->wipeLANSession(stranger);
  EXPECT_TRUE(removed.empty());
  EXPECT_FALSE(service->isArmed(stranger));
  EXPECT_EQ(log.count("drop — gone"), 1u) << "the drop line is logged even without a record";
  EXPECT_EQ(log.count("drop —"), 1u);
  EXPECT_EQ(log.count("lanSessionAccept sent"), 0u);
}

TEST_F(HostNetworkServiceTest, StopRemovesEveryClientOnceWithoutDropLines) {
  startService();
  for (const char* name : {"a", "b", "c"}) connectClient(name);
  LogCapture log;
  service->stop();
  ASSERT_TRUE(pumpUntil([&] {
    return removed.size() == 3 && std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->closedReason.has_value(); });
  }));
  settle();
  for (const auto& c : clients) EXPECT_EQ(removedCount(c->id), 1);
  EXPECT_EQ(log.count("drop —"), 0u);
  EXPECT_EQ(states.back(), ConnectionState::disconnected());
}

// --- LAN session phases.

TEST_F(HostNetworkServiceTest, SessionSealsBothWaysOnceAccepted) {
  startService();
  TestClient& c = connectClient();
  LogCapture log;
  SessionPair keys = SessionPair::make();
  c.client->expectLANSessionAccept(keys.device);
  scheduler.runUntilIdle();
  service->sendLANSessionAccept(c.id, keys.macEphPublic, Bytes(64, 0x5A), keys.host);
  EXPECT_FALSE(service->isArmed(c.id));
  // The host's very next message is sealed with the new keys.
  service->send(msg::PasteText{"after accept"}, c.id);
  ASSERT_TRUE(pumpUntil([&] { return c.count<msg::PasteText>() == 1 && hasMessage<msg::LanSessionAck>(c.id); }));
  const auto accept = std::find_if(c.received.begin(), c.received.end(), [](auto& m) { return m.template is<msg::LanSessionAccept>(); });
  ASSERT_NE(accept, c.received.end());
  EXPECT_FALSE(c.receivedSealed[accept - c.received.begin()]) << "the accept goes plain";
  EXPECT_TRUE(c.receivedSealed.back());
  EXPECT_EQ(log.count("lanSessionAccept sent — crypto handshaking"), 1u);

  service->armLANSession(c.id);
  EXPECT_TRUE(service->isArmed(c.id));
  EXPECT_EQ(service->armedClientIDs(), std::set<HostClientID>{c.id});
  EXPECT_EQ(log.count("LAN session armed"), 1u);
  // A second arm changes nothing and logs nothing.
  service->armLANSession(c.id);
  EXPECT_EQ(log.count("LAN session armed"), 1u);

  c.client->sendPing();
  ASSERT_TRUE(pumpUntil([&] { return c.count<msg::Pong>() == 1; }));
  EXPECT_TRUE(c.receivedSealed.back());
  EXPECT_TRUE(removed.empty());
}

// The session layer confirms keys only by an acknowledgement that came sealed, so the transport
// tells each body's way in: plain before the accept, and plain or sealed while handshaking.
TEST_F(HostNetworkServiceTest, ReportsWhetherEachBodyWasOpenedWithTheSessionKeys) {
  startService();
  TestClient& c = connectClient();
  c.client->sendRawBody(TavrelBinaryCodec::encode(msg::LanSessionAck{}));
  ASSERT_TRUE(pumpUntil([&] { return hasMessage<msg::LanSessionAck>(c.id); }));
  EXPECT_EQ(sealedFlag<msg::LanSessionAck>(c.id), false) << "before any accept";
  messages.clear();

  SessionPair keys = SessionPair::make();
  c.client->expectLANSessionAccept(keys.device);
  scheduler.runUntilIdle();
  service->sendLANSessionAccept(c.id, keys.macEphPublic, Bytes(64, 0x5A), keys.host);
  ASSERT_TRUE(pumpUntil([&] { return hasMessage<msg::LanSessionAck>(c.id); }));
  EXPECT_EQ(sealedFlag<msg::LanSessionAck>(c.id), true) << "the device's confirmation";
  messages.clear();
  c.client->sendRawBody(TavrelBinaryCodec::encode(msg::LanSessionAck{}));
  ASSERT_TRUE(pumpUntil([&] { return hasMessage<msg::LanSessionAck>(c.id); }));
  EXPECT_EQ(sealedFlag<msg::LanSessionAck>(c.id), false) << "a plain body while handshaking";
}

TEST_F(HostNetworkServiceTest, ArmWithoutAcceptIsIgnored) {
  startService();
  TestClient& c = connectClient();
  LogCapture log;
  service->armLANSession(c.id);
  EXPECT_FALSE(service->isArmed(c.id));
  EXPECT_EQ(log.matching("armLANSession ignored"),
            std::vector<std::string>{"TavrelMac:client=" + c.id.shortID() +
                                     " armLANSession ignored — no handshaking crypto"});
}

TEST_F(HostNetworkServiceTest, PlainBodiesCountWhileHandshakingAndDropOnceArmed) {
  struct Case {
    const char* name;
    bool armed;
    Bytes body;
    std::optional<std::string> dropReason;  // none: accepted
  };
  Bytes ping = TavrelBinaryCodec::encode(msg::Ping{});
  Bytes short01(28, 0x00);
  short01[0] = 0x01;
  Bytes long01(29, 0x00);
  long01[0] = 0x01;
  const std::string invalidBlob =
      "Protocol error: " + std::string(LANSessionCrypto::describe(LANSessionCrypto::SessionError::invalidSealedBlob));
  const Case cases[] = {
      {"plain ping while handshaking", false, ping, std::nullopt},
      {"plain ping once armed", true, ping, invalidBlob},
      // 28 bytes are too few for a sealed body: plain, so decoded as a (broken) video frame.
      {"28 bytes from 0x01 while handshaking", false, short01, "Protocol error: insufficientData"},
      {"28 bytes from 0x01 once armed", true, short01, invalidBlob},
      // 29 bytes from 0x01 count as sealed and do not open (their counter is not the next).
      {"29 bytes from 0x01 while handshaking", false, long01,
       "Protocol error: " + std::string(LANSessionCrypto::describe(LANSessionCrypto::SessionError::outOfOrder))},
  };
  startService();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TestClient& c = connectClient();
    SessionPair keys = SessionPair::make();
    c.client->expectLANSessionAccept(keys.device);
    scheduler.runUntilIdle();
    service->sendLANSessionAccept(c.id, keys.macEphPublic, Bytes(64), keys.host);
    ASSERT_TRUE(pumpUntil([&] { return hasMessage<msg::LanSessionAck>(c.id); }));
    if (test.armed) service->armLANSession(c.id);
    LogCapture log;
    c.client->sendRawBody(test.body);
    c.client->sendPing();  // sealed by the client: reaches the host unless dropped
    if (test.dropReason) {
      ASSERT_TRUE(waitRemoved(c)) << "removed " << removedCount(c.id) << " closed " << c.closedReason.value_or("-")
                                  << " lines: " << ::testing::PrintToString(log.matching("drop"));
      EXPECT_EQ(log.count("drop — " + *test.dropReason), 1u) << "client " << c.id.shortID() << " lines: " << ::testing::PrintToString(log.lines());
    } else {
      ASSERT_TRUE(pumpUntil([&] { return c.count<msg::Pong>() == 2; }));
      EXPECT_TRUE(removed.empty() || removedCount(c.id) == 0);
    }
  }
}

TEST_F(HostNetworkServiceTest, ReKeyGoesPlainAndSealsWithTheNewKeys) {
  startService();
  TestClient& c = connectClient();
  armSession(c);
  ASSERT_TRUE(service->isArmed(c.id));
  LogCapture log;

  SessionPair next = SessionPair::make();
  c.client->expectLANSessionAccept(next.device);
  scheduler.runUntilIdle();
  const auto before = c.received.size();
  service->sendLANSessionAccept(c.id, next.macEphPublic, Bytes(64), next.host);
  EXPECT_FALSE(service->isArmed(c.id));
  service->send(msg::PasteText{"new keys"}, c.id);
  ASSERT_TRUE(pumpUntil([&] { return c.count<msg::PasteText>() == 1; }));
  ASSERT_GT(c.received.size(), before);
  EXPECT_FALSE(c.receivedSealed[before]) << "the re-key's accept goes plain";
  EXPECT_TRUE(c.receivedSealed.back());
  service->armLANSession(c.id);
  EXPECT_TRUE(service->isArmed(c.id));
  EXPECT_TRUE(removed.empty());
}

TEST_F(HostNetworkServiceTest, WipeReturnsToPlain) {
  startService();
  TestClient& c = connectClient();
  armSession(c);
  service->wipeLANSession(c.id);
  EXPECT_FALSE(service->isArmed(c.id));
  c.client->setSendsPlainWhileArmed(true);
  c.client->sendPing();
  // The host takes the plain ping (the client, still armed on its side, then refuses the
  // plain pong and leaves; what matters here is the host's side).
  ASSERT_TRUE(pumpUntil([&] { return hasMessage<msg::Ping>(c.id); }));
}

// Hosting stops: the session's keys are wiped before the transport ends the client. The
// device still holds its keys, so whatever the host would send meanwhile stays unsent, and the
// device sees its connection close, never a plain body it takes for a broken session.
TEST_F(HostNetworkServiceTest, NothingGoesPlainAfterAWipeToADeviceThatHoldsKeys) {
  startService();
  TestClient& c = connectClient();
  armSession(c);
  scheduler.runUntilIdle();
  const auto before = c.received.size();
  service->wipeLANSession(c.id);
  service->send(msg::PasteText{"after the wipe"}, c.id);
  advanceAnswering(3);  // a heartbeat or two fall due
  service->stopClient(c.id, "hosting stopped");
  ASSERT_TRUE(waitRemoved(c));
  EXPECT_EQ(c.received.size(), before);
  EXPECT_EQ(c.closedReason, std::optional<std::string>("Connection closed"));
}

TEST_F(HostNetworkServiceTest, RemovalTakesTheClientOutOfTheArmedSet) {
  startService();
  TestClient& c = connectClient();
  armSession(c);
  service->drop(c.id, "test over");
  ASSERT_TRUE(waitRemoved(c));
  EXPECT_FALSE(service->isArmed(c.id));
  EXPECT_TRUE(service->armedClientIDs().empty());
}

}  // namespace
}  // namespace tavrel
