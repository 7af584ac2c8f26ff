// The reference client's remote dial against the host's transport over real QUIC on
// 127.0.0.1: admission by the client's key, the control connection both ways with the
// heartbeat answered, video on its own stream, audio as a datagram, and the host's close.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/serial_queue.h"
#include "base/thread_pool.h"
#include "host/transport/host_p2p_transport.h"
#include "platform/p2p/quic/quic_p2p_network.h"
#include "tests/support/pump.h"
#include "tools/tavrel-client/p2p_client.h"

namespace tavrel {
namespace {

// What one side was told, from whichever thread told it.
struct Heard {
  std::mutex lock;
  std::vector<std::pair<TavrelMessage, P2PClient::Carriage>> messages;
  std::vector<HostClientID> added;
  std::vector<HostClientID> removed;
  std::vector<bool> keyframes;
  std::optional<std::string> closed;
  bool ready = false;

  template <class M>
  std::optional<M> first(std::optional<P2PClient::Carriage> carriage = std::nullopt) {
    std::lock_guard guard(lock);
    for (const auto& [message, how] : messages) {
      if (const auto* found = message.template getIf<M>(); found && (!carriage || how == *carriage)) return *found;
    }
    return std::nullopt;
  }
  template <class F>
  auto read(F f) {
    std::lock_guard guard(lock);
    return f();
  }
};

VideoFrameData keyFrame() {
  VideoFrameData frame;
  Bytes data(120'000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  frame.bufferData = ByteBuffer(std::move(data));
  frame.presentationTime = 7.5;
  frame.isKeyFrame = true;
  frame.width = 1280;
  frame.height = 720;
  frame.parameterSets = {Bytes{0x40, 0x01}};
  return frame;
}

TEST(HostP2PTransportQuic, ReferenceClientDialsByTicketAndSpeaksTheControlConnection) {
  ThreadPool pool(3);
  SerialQueue hostBackend(pool, "quolm.tavrel.test.host-quic");
  SerialQueue clientQueue(pool, "quolm.tavrel.test.client");
  Heard host;
  Heard phone;

  HostP2PTransport::Environment environment;
  environment.queues = &pool;
  environment.network = makeQuicP2PNetwork(hostBackend, QuicP2PNetworkOptions{"127.0.0.1", {}});
  environment.loadNodeSecret = []() -> std::expected<crypto::SecretBytes, std::string> {
    return crypto::SecretBytes::copyOf(Bytes(32, 0x42));
  };
  environment.relays = [] { return std::vector<RelayEndpoint>{}; };
  environment.loadBoundSockets = [] { return std::vector<std::string>{}; };
  environment.storeBoundSockets = [](const std::vector<std::string>&) {};
  auto transport = HostP2PTransport::make(std::move(environment));
  HostP2PTransport::Callbacks callbacks;
  callbacks.allocateClientID = []() -> std::optional<HostClientID> { return HostClientID{Uuid::random()}; };
  callbacks.onClientAdded = [&](HostClientID id) { host.read([&] { host.added.push_back(id); }); };
  callbacks.onClientRemoved = [&](HostClientID id) { host.read([&] { host.removed.push_back(id); }); };
  callbacks.onMessage = [&](HostClientID, const TavrelMessage& message) {
    host.read([&] { host.messages.emplace_back(message, P2PClient::Carriage::control); });
  };
  callbacks.onKeyframeResolved = [&](HostClientID, double, bool delivered) {
    host.read([&] { host.keyframes.push_back(delivered); });
  };
  transport->setCallbacks(std::move(callbacks));
  transport->start();
  std::shared_ptr<P2PEndpoint> endpoint;
  ASSERT_TRUE(testing::waitUntil([&] {
    endpoint = transport->queue().sync([&] { return transport->endpoint(); });
    return endpoint != nullptr;
  }));
  P2PEndpointAddress address = endpoint->address();
  address.relayURL.reset();
  const auto ticket = P2PTicket::make(address);
  ASSERT_TRUE(ticket) << ticket.error().description();

  auto client = P2PClient::make(clientQueue, makeQuicP2PNetwork(clientQueue, QuicP2PNetworkOptions{"127.0.0.1", {}}),
                                crypto::SecretBytes::copyOf(Bytes(32, 7)));
  ClientCapabilities caps;
  caps.deviceName = "loopback phone";
  client->setCapabilities(caps);
  client->setCallbacks({
      .onReady = [&] { phone.read([&] { phone.ready = true; }); },
      .onMessage =
          [&](const TavrelMessage& message, P2PClient::Carriage carriage) {
            phone.read([&] { phone.messages.emplace_back(message, carriage); });
          },
      .onClosed = [&](const std::string& reason) { phone.read([&] { phone.closed = reason; }); },
  });
  client->connect(*ticket);

  // Admitted by its proved key, with its capabilities on the control stream.
  ASSERT_TRUE(testing::waitUntil([&] { return host.first<msg::ClientCaps>().has_value(); }));
  const auto heardCaps = *host.first<msg::ClientCaps>();
  EXPECT_EQ(heardCaps.caps.deviceName, "loopback phone");
  EXPECT_EQ(heardCaps.caps.p2pEndpointID, client->endpointID());
  const HostClientID id = host.read([&] { return host.added.at(0); });
  EXPECT_EQ(transport->queue().sync([&] { return transport->remoteEndpointID(id); }), client->endpointID());

  // The heartbeat: the host's ping reaches the client, whose pong reaches the host.
  ASSERT_TRUE(testing::waitUntil([&] { return host.first<msg::Pong>().has_value(); }));
  EXPECT_TRUE(phone.first<msg::Ping>(P2PClient::Carriage::control));

  transport->send(msg::HostRelayInfo{{"https://relay-use.tavrel.invalid/"}}, id);
  ASSERT_TRUE(testing::waitUntil([&] { return phone.first<msg::HostRelayInfo>().has_value(); }));

  // Media once the route is published: a frame on its own stream, audio as a datagram.
  transport->publishMediaRoute(id);
  ASSERT_TRUE(testing::waitUntil([&] { return transport->mediaRoute(id) != nullptr; }));
  transport->sendVideo(keyFrame(), id);
  AudioBundle bundle{.sequence = 3, .hostTimeNanos = 99, .packets = {Bytes(300, 0x11)}};
  transport->sendAudioBundle(bundle, id);
  ASSERT_TRUE(testing::waitUntil([&] {
    return phone.first<msg::VideoFrame>(P2PClient::Carriage::stream).has_value() &&
           phone.first<msg::AudioBundle>(P2PClient::Carriage::datagram).has_value();
  }));
  EXPECT_EQ(phone.first<msg::VideoFrame>()->frame, keyFrame());
  EXPECT_EQ(phone.first<msg::AudioBundle>()->bundle, bundle);
  ASSERT_TRUE(testing::waitUntil([&] { return host.read([&] { return !host.keyframes.empty(); }); }));
  EXPECT_EQ(host.read([&] { return host.keyframes; }), std::vector<bool>{true});

  transport->drop(id, "test over");
  ASSERT_TRUE(testing::waitUntil([&] { return phone.read([&] { return phone.closed.has_value(); }); }));
  EXPECT_EQ(phone.read([&] { return *phone.closed; }), "Closed by host: test over");

  transport->stop();
  clientQueue.sync([&] { client.reset(); });
  ASSERT_TRUE(testing::waitUntil([&] { return transport->queue().sync([&] { return !transport->endpoint(); }); }));
  transport.reset();
}

}  // namespace
}  // namespace tavrel
