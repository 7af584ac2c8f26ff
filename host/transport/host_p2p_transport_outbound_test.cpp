#include <gtest/gtest.h>

#include "host/transport/host_p2p_transport_tap_fixture.h"

namespace tavrel {
namespace {

using testing::TappedTransportTest;
using Priority = TavrelP2PConstants::StreamPriority;

AudioBundle bundleOf(std::size_t bytes, std::uint32_t sequence) {
  AudioBundle bundle;
  bundle.sequence = sequence;
  bundle.hostTimeNanos = 1'000'000ull * sequence;
  bundle.packets = {Bytes(bytes, static_cast<std::uint8_t>(sequence))};
  return bundle;
}

Bytes payloadOf(std::uint8_t kind, const TavrelMessage& message) {
  Bytes payload{kind};
  const Bytes body = TavrelBinaryCodec::encode(message);
  payload.insert(payload.end(), body.begin(), body.end());
  return payload;
}

Bytes audioPayload(const AudioBundle& bundle) { return payloadOf(0x42, TavrelMessage(msg::AudioBundle{bundle})); }

// A bundle whose payload, kind byte included, is exactly `size` bytes.
AudioBundle bundleWithPayload(std::size_t size, std::uint32_t sequence) {
  const std::size_t overhead = audioPayload(bundleOf(0, sequence)).size();
  return bundleOf(size - overhead, sequence);
}

class HostP2POutboundTest : public TappedTransportTest {
 protected:
  std::optional<ByteBuffer> readDatagram() {
    auto datagram = run(phone.connection->readDatagram(), 2.0);
    if (!datagram || !datagram->has_value()) return std::nullopt;
    return **datagram;
  }
};

// The route's datagram room is what the client's path takes (1200 B here): a payload of
// exactly that goes as one datagram, one byte more on a 0x42 stream at the audio priority.
// Only the first bundle's carriage is logged.
TEST_F(HostP2POutboundTest, AudioFillsADatagramToTheByteAndTakesAStreamBeyond) {
  admitPhone();
  const AudioBundle fits = bundleWithPayload(1200, 1);
  ASSERT_EQ(audioPayload(fits).size(), 1200u);
  transport->sendAudioBundle(fits, client);
  auto datagram = readDatagram();
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->toBytes(), audioPayload(fits));
  EXPECT_TRUE(logs.contains("TavrelMac:client=" + client.shortID() + " audio via QUIC datagram (max=1200 B, bundle=1200 B)"));

  const AudioBundle over = bundleWithPayload(1201, 2);
  transport->sendAudioBundle(over, client);
  auto body = readNextStream();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->toBytes(), audioPayload(over));
  ASSERT_EQ(tap->count(), 1u);
  EXPECT_EQ(tap->at(0)->priorities, std::vector<std::int32_t>{Priority::audio});
  EXPECT_TRUE(tap->at(0)->finished);
  EXPECT_EQ(logs.count(" audio via "), 1u);
}

// A client that takes no datagrams gets audio on streams, at most eight at once: the ninth
// bundle is dropped with one line, the next one goes again once a stream ended, and a later
// overflow on the same route is silent.
TEST_F(HostP2POutboundTest, AudioFallbackStreamsAreBoundedAndTheFullLineLoggedOnce) {
  phoneTakesDatagrams = false;
  admitPhone();
  tap->closeGate();
  for (std::uint32_t i = 0; i < 9; ++i) transport->sendAudioBundle(bundleOf(100, i), client);
  scheduler.runUntilIdle();
  EXPECT_EQ(tap->openCalls, 8);
  const std::string tag = "TavrelMac:client=" + client.shortID();
  EXPECT_EQ(logs.count(tag + " audio via uni fallback (datagrams unsupported by the peer)"), 1u);
  EXPECT_EQ(logs.count(tag + " audio uni fallback full (8 in flight) — dropping bundles"), 1u);

  tap->openGate();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(readNextStream()) << i;
  transport->sendAudioBundle(bundleOf(100, 20), client);
  auto body = readNextStream();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->toBytes(), audioPayload(bundleOf(100, 20)));

  tap->closeGate();
  for (std::uint32_t i = 30; i < 40; ++i) transport->sendAudioBundle(bundleOf(100, i), client);
  scheduler.runUntilIdle();
  EXPECT_EQ(tap->openCalls, 17);
  EXPECT_EQ(logs.count(" audio uni fallback full"), 1u);
  EXPECT_EQ(logs.count(" audio via "), 1u);
  tap->openGate();
  scheduler.advance(1.0);
}

// The room is learnt at the first bundle; when the path later takes less, the bundle that no
// longer fits is carried on a stream and the room asked again, so datagrams go on for the
// bundles that fit the new path instead of failing for good.
TEST_F(HostP2POutboundTest, DatagramRoomIsAskedAgainWhenThePathShrinks) {
  admitPhone();
  transport->sendAudioBundle(bundleOf(900, 1), client);
  ASSERT_TRUE(readDatagram());

  net->setDirectPath(SimPathSettings{.mtu = 600});
  scheduler.advance(0.5);
  ASSERT_EQ(phone.connection->maxDatagramSize(), std::optional<std::size_t>(520));
  transport->sendAudioBundle(bundleOf(900, 2), client);
  auto body = readNextStream();
  ASSERT_TRUE(body) << "the bundle that no longer fits goes by stream";
  EXPECT_EQ(body->toBytes(), audioPayload(bundleOf(900, 2)));
  EXPECT_TRUE(logs.contains("audio datagram too large — room now 520 B"));

  transport->sendAudioBundle(bundleOf(400, 3), client);
  auto datagram = readDatagram();
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->toBytes(), audioPayload(bundleOf(400, 3)));
  EXPECT_EQ(tap->count(), 1u);
}

// Clipboard texts leave one at a time in the order sent, each on a 0x25 stream at the
// clipboard priority: the second stream is opened only after the first send ended, failed
// or not.
TEST_F(HostP2POutboundTest, ClipboardTextsTravelOneAtATimeInOrder) {
  admitPhone();
  tap->closeGate();
  transport->send(msg::ClipboardText{"first"}, client);
  transport->send(msg::ClipboardText{"second"}, client);
  scheduler.advance(0.5);
  EXPECT_EQ(tap->openCalls, 1);
  tap->openGate(false);
  auto body = readNextStream();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->toBytes(), payloadOf(0x25, msg::ClipboardText{"second"}));
  EXPECT_EQ(tap->openCalls, 2);
  ASSERT_EQ(tap->count(), 1u);
  EXPECT_EQ(tap->at(0)->priorities, std::vector<std::int32_t>{Priority::clipboard});

  transport->send(msg::ClipboardText{"third"}, client);
  body = readNextStream();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->toBytes(), payloadOf(0x25, msg::ClipboardText{"third"}));
}

// Desk messages and backdrop stills go on one-shot streams below video; without a route
// they are dropped without a word.
TEST_F(HostP2POutboundTest, DeskMessagesAndBackdropsGoOnOneShotStreams) {
  admitPhone();
  const msg::BackdropStill still{.generation = 4, .displayWidthPoints = 1440, .displayHeightPoints = 900,
                                 .imagePixelWidth = 2880, .imagePixelHeight = 1800, .imageData = Bytes(5000, 0x5a)};
  transport->sendDeskScoped(TavrelMessage(still), 2, client);
  auto body = readNextStream();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->toBytes(), payloadOf(0x77, msg::DeskScoped::wrap(2, TavrelMessage(still))));
  transport->sendBackdropStill(still, client);
  body = readNextStream();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->toBytes(), payloadOf(0x1c, TavrelMessage(still)));
  ASSERT_EQ(tap->count(), 2u);
  EXPECT_EQ(tap->at(0)->priorities, std::vector<std::int32_t>{Priority::backdrop});
  EXPECT_EQ(tap->at(1)->priorities, std::vector<std::int32_t>{Priority::backdrop});

  const auto lines = logs.lines().size();
  const HostClientID stranger{Uuid::random()};
  transport->sendDeskScoped(TavrelMessage(still), 2, stranger);
  transport->sendBackdropStill(still, stranger);
  transport->sendAudioBundle(bundleOf(10, 1), stranger);
  scheduler.runUntilIdle();
  EXPECT_EQ(tap->openCalls, 2);
  EXPECT_EQ(logs.lines().size(), lines);
}

}  // namespace
}  // namespace tavrel
