#include "core/protocol/lan_control_channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/crypto/random.h"
#include "core/protocol/tavrel_binary_codec.h"

namespace tavrel {
namespace {

using ChannelEnd = LANControlChannel::End;
using Phase = LANControlChannel::Phase;

struct Keys {
  std::shared_ptr<LANSessionCrypto> host;
  std::shared_ptr<LANSessionCrypto> device;
};

Keys makeKeys() {
  const Bytes transcript = *crypto::randomBytes(32);
  const auto hostEph = *LANSessionCrypto::generateEphemeralPrivateKey();
  const auto deviceEph = *LANSessionCrypto::generateEphemeralPrivateKey();
  const auto hostPublic = LANSessionCrypto::publicKeyBytes(hostEph);
  const auto devicePublic = LANSessionCrypto::publicKeyBytes(deviceEph);
  return {*LANSessionCrypto::deriveSession(hostEph, devicePublic, transcript),
          *LANSessionCrypto::deriveSession(deviceEph, hostPublic, transcript)};
}

// The one body a channel's read yields.
ByteBuffer onlyBody(LANControlChannel& channel, const Bytes& frame) {
  auto bodies = channel.frames(ByteBuffer(Bytes(frame)));
  EXPECT_TRUE(bodies && bodies->size() == 1);
  return bodies && !bodies->empty() ? bodies->front() : ByteBuffer();
}

TEST(LANControlChannel, EachEndAcceptsWhatItsPhaseAllows) {
  struct Case {
    std::string name;
    ChannelEnd receiver;
    Phase phase;
    bool sentSealed;
    TavrelMessage message;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"host, plain: plain counts", ChannelEnd::host, Phase::plain, false, msg::Ping{}, true},
      {"host, handshaking: the device's last plain bodies count", ChannelEnd::host, Phase::handshaking, false, msg::Ping{},
       true},
      {"host, handshaking: sealed ones are opened", ChannelEnd::host, Phase::handshaking, true, msg::Ping{}, true},
      {"host, armed: sealed", ChannelEnd::host, Phase::armed, true, msg::Pong{}, true},
      {"host, armed: plain is refused", ChannelEnd::host, Phase::armed, false, msg::Pong{}, false},
      {"device, plain", ChannelEnd::device, Phase::plain, false, msg::Ping{}, true},
      {"device, armed: sealed", ChannelEnd::device, Phase::armed, true, msg::Ping{}, true},
      {"device, armed: plain is refused", ChannelEnd::device, Phase::armed, false, msg::Ping{}, false},
      {"device, armed: a plain accept starts a re-key", ChannelEnd::device, Phase::armed, false,
       msg::LanSessionAccept{Bytes(32, 1), Bytes(64, 2)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Keys keys = makeKeys();
    const bool hostReceives = c.receiver == ChannelEnd::host;
    LANControlChannel receiver(c.receiver, 1 << 20);
    LANControlChannel sender(hostReceives ? ChannelEnd::device : ChannelEnd::host, 1 << 20);
    sender.beginHandshake(hostReceives ? keys.device : keys.host);
    if (c.phase != Phase::plain) receiver.beginHandshake(hostReceives ? keys.host : keys.device);
    if (c.phase == Phase::armed) {
      ASSERT_TRUE(receiver.arm());
    }
    ASSERT_EQ(receiver.phase(), c.phase);

    const auto frame = sender.frame(c.message, c.sentSealed);
    ASSERT_TRUE(frame);
    auto inbound = receiver.openInbound(onlyBody(receiver, *frame));
    ASSERT_EQ(inbound.has_value(), c.accepted) << (inbound ? "" : inbound.error());
    if (!c.accepted) {
      EXPECT_EQ(inbound.error(), "Protocol error: " + std::string(LANSessionCrypto::describe(
                                                          LANSessionCrypto::SessionError::invalidSealedBlob)));
      continue;
    }
    const auto& received = std::get<LANControlChannel::Received>(*inbound);
    EXPECT_EQ(received.message, c.message);
    EXPECT_EQ(received.sealed, c.sentSealed);
  }
}

TEST(LANControlChannel, ForgedAndUnknownBodiesAndAWipe) {
  const Keys keys = makeKeys();
  LANControlChannel host(ChannelEnd::host, 1 << 20);
  LANControlChannel device(ChannelEnd::device, 1 << 20);
  host.beginHandshake(keys.host);
  ASSERT_TRUE(host.arm());
  device.beginHandshake(keys.device);

  // A sealed body with one bit flipped does not open.
  Bytes forged = *device.frame(msg::Ping{});
  forged.back() ^= 1;
  auto refused = host.openInbound(onlyBody(host, forged));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Protocol error: "));

  // A type byte the codec does not know is reported, not an error.
  std::optional<std::uint8_t> unknown;
  for (int code = 255; code > 0 && !unknown; --code) {
    const Bytes body{static_cast<std::uint8_t>(code)};
    auto decoded = TavrelBinaryCodec::decode(ByteView(body));
    if (!decoded && decoded.error().kind == TavrelProtocolError::Kind::unsupportedMessageType) {
      unknown = static_cast<std::uint8_t>(code);
    }
  }
  ASSERT_TRUE(unknown);
  LANControlChannel plainHost(ChannelEnd::host, 1 << 20);
  auto skipped = plainHost.openInbound(onlyBody(plainHost, TavrelBinaryCodec::encodeWithLengthPrefix(ByteView(Bytes{*unknown}))));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(std::get<LANControlChannel::Unsupported>(*skipped).typeByte, *unknown);

  // Wiped: back to plain, no keys, and arming needs a new handshake.
  host.wipe();
  EXPECT_EQ(host.phase(), Phase::plain);
  EXPECT_EQ(host.keys(), nullptr);
  EXPECT_FALSE(host.arm());
  const auto plain = host.frame(msg::Pong{});
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, TavrelBinaryCodec::encodeWithLengthPrefix(TavrelMessage(msg::Pong{})));
}

// The frame is sealed where the codec wrote it; on the wire it must be exactly the length word
// around the body sealed whole, for bodies of every size.
TEST(LANControlChannel, SealedFrameIsTheLengthWordAroundTheWholeBodySealed) {
  const Bytes transcript = *crypto::randomBytes(32);
  const auto hostEph = *LANSessionCrypto::generateEphemeralPrivateKey();
  const auto devicePublic = LANSessionCrypto::publicKeyBytes(*LANSessionCrypto::generateEphemeralPrivateKey());
  auto keys = *LANSessionCrypto::deriveSession(hostEph, devicePublic, transcript);
  auto twin = *LANSessionCrypto::deriveSession(hostEph, devicePublic, transcript);
  LANControlChannel host(ChannelEnd::host, 1 << 20);
  host.beginHandshake(keys);
  ASSERT_TRUE(host.arm());
  const std::vector<TavrelMessage> messages = {
      msg::Ping{},
      msg::TypeText{std::string(1, 'a')},
      msg::TypeText{std::string(64, 'b')},
      msg::TypeText{std::string(1024, 'c')},
      msg::PasteText{std::string(70'000, 'd')},
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(std::string(message.typeName()));
    const auto frame = host.frame(message);
    ASSERT_TRUE(frame);
    const Bytes body = *twin->sealTCPBodyServerToClient(TavrelBinaryCodec::encode(message));
    EXPECT_EQ(*frame, TavrelBinaryCodec::encodeWithLengthPrefix(ByteView(body)));
  }
}

}  // namespace
}  // namespace tavrel
