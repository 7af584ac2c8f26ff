#include "core/protocol/lan_file_lane_crypto.h"

#include <gtest/gtest.h>

#include "base/crypto/random.h"
#include "core/protocol/lan_file_lane_framing.h"
#include "core/protocol/tavrel_binary_codec.h"

namespace tavrel {
namespace {

using Direction = LANFileLaneCrypto::Direction;
using LaneError = LANFileLaneCrypto::LaneError;
using SessionError = LANSessionCrypto::SessionError;
using Failure = LANFileLaneCrypto::Failure;

struct SessionPair {
  std::shared_ptr<LANSessionCrypto> host;
  std::shared_ptr<LANSessionCrypto> device;
};

SessionPair makeSessions() {
  auto hostKey = *LANSessionCrypto::generateEphemeralPrivateKey();
  auto deviceKey = *LANSessionCrypto::generateEphemeralPrivateKey();
  const auto hostPublic = LANSessionCrypto::publicKeyBytes(hostKey);
  const auto devicePublic = LANSessionCrypto::publicKeyBytes(deviceKey);
  const Bytes transcript =
      LANSessionCrypto::sessionTranscript(*crypto::randomBytes(32), "mac", "phone", devicePublic, hostPublic);
  return {*LANSessionCrypto::deriveSession(hostKey, devicePublic, transcript),
          *LANSessionCrypto::deriveSession(deviceKey, hostPublic, transcript)};
}

// One granted lane, as each end keys it from its own session.
struct Lane {
  SessionPair sessions = makeSessions();
  crypto::SecretBytes token = *LANFileLaneFraming::makeToken();
  std::shared_ptr<LANFileLaneCrypto> host = *sessions.host->makeFileLaneCrypto(token);
  std::shared_ptr<LANFileLaneCrypto> device = *sessions.device->makeFileLaneCrypto(token);
};

Failure laneFailure(LaneError e) { return Failure{e}; }
Failure sessionFailure(SessionError e) { return Failure{e}; }

bool codecHasFilePayloads() {
  const auto probe = TavrelBinaryCodec::decode(Bytes{static_cast<std::uint8_t>(TavrelMessageType::fileChunk)});
  return probe || probe.error().kind != TavrelProtocolError::Kind::unsupportedMessageType;
}

TEST(LANFileLaneCrypto, TokensOfAnyLengthButSixteenAreRefused) {
  const auto sessions = makeSessions();
  for (std::size_t length : {0u, 15u, 17u}) {
    EXPECT_EQ(sessions.host->makeFileLaneCrypto(Bytes(length, 1)).error(), LaneError::badToken) << length;
  }
  const auto token = *LANFileLaneFraming::makeToken();
  EXPECT_EQ(token.size(), 16u);
  EXPECT_NE(token, *LANFileLaneFraming::makeToken());
}

TEST(LANFileLaneCrypto, EachGrantHasItsOwnKeysAndLaneBlobsNeverOpenAsSessionBlobs) {
  Lane lane;
  const Bytes blob = *lane.device->seal(asBytes("chunk"), Direction::clientToHost);
  EXPECT_EQ(lane.host->unseal(blob, Direction::hostToClient).error(), SessionError::openFailed);
  EXPECT_EQ(lane.sessions.host->unseal(LANSessionCrypto::Direction::tcpC2S, blob).error(), SessionError::openFailed);

  auto otherGrant = *lane.sessions.host->makeFileLaneCrypto(Bytes(16, 0xEE));
  EXPECT_EQ(otherGrant->unseal(blob, Direction::clientToHost).error(), SessionError::openFailed);

  EXPECT_EQ(lane.host->expectedCounter(Direction::clientToHost), 0u) << "failed opens moved nothing";
  EXPECT_EQ(lane.host->unseal(blob, Direction::clientToHost), Bytes({'c', 'h', 'u', 'n', 'k'}));
  EXPECT_EQ(lane.host->unseal(blob, Direction::clientToHost).error(), SessionError::outOfOrder) << "twice";
  EXPECT_FALSE(LANFileLaneCrypto::direction(4));
  EXPECT_EQ(LANFileLaneCrypto::direction(6), Direction::hostToClient);
}

TEST(LANFileLaneCrypto, ACounterAtItsMaximumFails) {
  Lane lane;
  lane.host->setSendCounterForTesting(Direction::hostToClient, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(lane.host->seal(asBytes("x"), Direction::hostToClient).error(), SessionError::counterWrapped);
  EXPECT_TRUE(lane.host->seal(asBytes("x"), Direction::clientToHost));
}

TEST(LANFileLaneFraming, HelloAndAcceptHaveTheirSizesAndVerifyOnTheOtherEnd) {
  Lane lane;
  const Bytes hello = *LANFileLaneFraming::helloBody(lane.token, *lane.device);
  ASSERT_EQ(hello.size(), 100u);
  EXPECT_EQ(hello.size(), LANFileLaneFraming::helloBodySize);
  EXPECT_EQ(std::string(hello.begin(), hello.begin() + 4), "TFL1");
  const auto claimed = LANFileLaneFraming::claimedToken(hello);
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(std::equal(claimed->begin(), claimed->end(), lane.token.view().begin(), lane.token.view().end()));

  ASSERT_TRUE(LANFileLaneFraming::verifyHello(hello, lane.token, *lane.host));
  const Bytes accept = *LANFileLaneFraming::acceptBody(lane.token, *lane.host);
  ASSERT_EQ(accept.size(), 81u);
  ASSERT_TRUE(LANFileLaneFraming::verifyAccept(accept, lane.token, *lane.device));
  EXPECT_EQ(LANFileLaneFraming::verifyAccept(accept, lane.token, *lane.device).error(),
            sessionFailure(SessionError::outOfOrder))
      << "a second copy of the accept";
  // Data frames follow from counter 1 in both directions.
  EXPECT_EQ(lane.host->sendCounter(Direction::hostToClient), 1u);
  EXPECT_EQ(lane.device->expectedCounter(Direction::hostToClient), 1u);
}

TEST(LANFileLaneFraming, OnlyAWellFormedHelloClaimsAToken) {
  Lane lane;
  const Bytes hello = *LANFileLaneFraming::helloBody(lane.token, *lane.device);
  Bytes wrongMagic = hello;
  wrongMagic[3] = '2';
  EXPECT_FALSE(LANFileLaneFraming::claimedToken(wrongMagic));
  EXPECT_FALSE(LANFileLaneFraming::claimedToken(ByteView(hello).first(47)));
  EXPECT_TRUE(LANFileLaneFraming::claimedToken(ByteView(hello).first(48)));
  EXPECT_FALSE(LANFileLaneFraming::claimedToken({}));
}

TEST(LANFileLaneFraming, AHelloForAnotherTokenFailsBeforeAnyDecryption) {
  Lane lane;
  const Bytes hello = *LANFileLaneFraming::helloBody(lane.token, *lane.device);
  // Claims another grant but carries a blob that would open: had it been opened, the expected
  // counter would now be 1 and the genuine hello below would fail.
  Bytes otherClaim = hello;
  otherClaim[4] ^= 0x01;
  EXPECT_EQ(LANFileLaneFraming::verifyHello(otherClaim, lane.token, *lane.host).error(),
            laneFailure(LaneError::badHandshake));
  Bytes shortHello(hello.begin(), hello.begin() + 40);
  EXPECT_EQ(LANFileLaneFraming::verifyHello(shortHello, lane.token, *lane.host).error(),
            laneFailure(LaneError::badHandshake));
  EXPECT_EQ(lane.host->expectedCounter(Direction::clientToHost), 0u);

  Bytes tampered = hello;
  tampered.back() ^= 0x01;
  EXPECT_EQ(LANFileLaneFraming::verifyHello(tampered, lane.token, *lane.host).error(),
            sessionFailure(SessionError::openFailed));
  EXPECT_TRUE(LANFileLaneFraming::verifyHello(hello, lane.token, *lane.host));
}

TEST(LANFileLaneFraming, AHelloAtTheWrongCounterOrSealingAnotherTokenFails) {
  {
    Lane lane;
    lane.device->setSendCounterForTesting(Direction::clientToHost, 1);
    const Bytes hello = *LANFileLaneFraming::helloBody(lane.token, *lane.device);
    EXPECT_EQ(LANFileLaneFraming::verifyHello(hello, lane.token, *lane.host).error(),
              sessionFailure(SessionError::outOfOrder));
  }
  {
    // The right token in the clear and the right keys, but the sealed proof names another
    // token: the open succeeds (and uses counter 0), the proof does not.
    Lane lane;
    const Bytes forged = *LANFileLaneFraming::helloBody(Bytes(16, 0x77), *lane.device);
    Bytes hello = forged;
    std::copy(lane.token.view().begin(), lane.token.view().end(), hello.begin() + 4);
    EXPECT_EQ(LANFileLaneFraming::verifyHello(hello, lane.token, *lane.host).error(),
              laneFailure(LaneError::badHandshake));
    EXPECT_EQ(lane.host->expectedCounter(Direction::clientToHost), 1u);
  }
}

TEST(LANFileLaneFraming, OnlyFileMessagesTravelOnALane) {
  Lane lane;
  const TavrelMessage notAFile = msg::RequestKeyframe{};
  EXPECT_EQ(LANFileLaneFraming::frame(notAFile, *lane.host, Direction::hostToClient).error(),
            laneFailure(LaneError::notAFileMessage));
  EXPECT_EQ(lane.host->sendCounter(Direction::hostToClient), 0u) << "no counter used";

  // A peer that seals something else anyway: refused after its counter was taken.
  const Bytes sealed = *lane.host->seal(TavrelBinaryCodec::encode(notAFile), Direction::hostToClient);
  EXPECT_EQ(LANFileLaneFraming::message(sealed, *lane.device, Direction::hostToClient).error(),
            laneFailure(LaneError::notAFileMessage));
  EXPECT_EQ(lane.device->expectedCounter(Direction::hostToClient), 1u);

  const Bytes garbage = *lane.host->seal(Bytes{0xFF, 0xFF}, Direction::hostToClient);
  const auto undecodable = LANFileLaneFraming::message(garbage, *lane.device, Direction::hostToClient);
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(std::holds_alternative<TavrelProtocolError>(undecodable.error().cause));
}

TEST(LANFileLaneFraming, FileChunksAndEndsCrossTheLaneInLengthPrefixedFrames) {
  if (!codecHasFilePayloads()) GTEST_SKIP() << "the codec does not write file payloads yet";
  Lane lane;
  const TavrelMessage chunk = msg::FileChunk{Uuid{}, 4096, Bytes(1000, 0x3C)};
  const TavrelMessage end = msg::FileEnd{Uuid{}, Bytes(32, 0x11)};
  for (const TavrelMessage& message : {chunk, end}) {
    const Bytes frame = *LANFileLaneFraming::frame(message, *lane.device, Direction::clientToHost);
    const std::uint32_t length = frame[0] | frame[1] << 8 | frame[2] << 16 | std::uint32_t(frame[3]) << 24;
    ASSERT_EQ(length, frame.size() - 4);
    EXPECT_EQ(length, TavrelBinaryCodec::encode(message).size() + 28);
    EXPECT_EQ(LANFileLaneFraming::message(ByteView(frame).subspan(4), *lane.host, Direction::clientToHost), message);
  }
}

TEST(LANFileLaneFraming, AChunkSealedFromItsBytesIsTheFrameOfItsMessage) {
  if (!codecHasFilePayloads()) GTEST_SKIP() << "the codec does not write file payloads yet";
  Lane lane;
  // The same keys twice: each sealing path at the same counters.
  auto viaMessage = *lane.sessions.device->makeFileLaneCrypto(lane.token);
  const Uuid transfer = Uuid::random();
  std::uint64_t offset = 0;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65'536}, std::size_t{1'000'000}}) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + size);
    const msg::FileChunk chunk{transfer, offset, bytes};
    const auto sealed = LANFileLaneFraming::chunkFrame(transfer, offset, bytes, *lane.device, Direction::clientToHost);
    ASSERT_TRUE(sealed) << size << ": " << sealed.error().description();
    const Bytes direct = sealed->toBytes();
    const auto framed = LANFileLaneFraming::frame(chunk, *viaMessage, Direction::clientToHost);
    ASSERT_TRUE(framed) << size << ": " << framed.error().description();
    EXPECT_EQ(direct, *framed) << size;
    EXPECT_EQ(LANFileLaneFraming::message(ByteView(direct).subspan(4), *lane.host, Direction::clientToHost),
              TavrelMessage(chunk))
        << size;
    offset += size;
  }
}

// `received` reads every plaintext as `message` does (the same message, or the same failure),
// except that a chunk's bytes stay in the opened frame.
TEST(LANFileLaneFraming, ReceivedFramesReadAsTheirMessagesWithChunkBytesLeftInPlace) {
  if (!codecHasFilePayloads()) GTEST_SKIP() << "the codec does not write file payloads yet";
  Lane lane;
  // The same keys twice: each opening path at the same counters.
  auto viaMessage = *lane.sessions.host->makeFileLaneCrypto(lane.token);
  const Uuid transfer = Uuid::random();
  Bytes pattern(70'000);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 11);
  const Bytes chunk = TavrelBinaryCodec::encode(msg::FileChunk{transfer, 1 << 20, pattern});
  const Bytes empty = TavrelBinaryCodec::encode(msg::FileChunk{transfer, 7, {}});
  Bytes trailing = chunk;
  trailing.insert(trailing.end(), {1, 2, 3});
  const struct {
    const char* name;
    Bytes plaintext;
  } cases[] = {
      {"chunk", chunk},
      {"empty chunk", empty},
      {"chunk with bytes after it", trailing},
      {"chunk cut short", Bytes(chunk.begin(), chunk.end() - 10)},
      {"chunk without its length", Bytes(chunk.begin(), chunk.begin() + 20)},
      {"type byte alone", Bytes(chunk.begin(), chunk.begin() + 1)},
      {"end", TavrelBinaryCodec::encode(msg::FileEnd{transfer, Bytes(32, 0x11)})},
      {"not a file message", TavrelBinaryCodec::encode(msg::RequestKeyframe{})},
  };
  for (const auto& c : cases) {
    const Bytes blob = *lane.device->seal(c.plaintext, Direction::clientToHost);
    const auto received = LANFileLaneFraming::received(blob, *lane.host, Direction::clientToHost);
    const auto message = LANFileLaneFraming::message(blob, *viaMessage, Direction::clientToHost);
    ASSERT_EQ(received.has_value(), message.has_value()) << c.name;
    if (!message) {
      EXPECT_EQ(received.error(), message.error()) << c.name;
    } else if (const auto* expected = message->getIf<msg::FileChunk>()) {
      const auto* got = std::get_if<SharedFileChunk>(&*received);
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_EQ(*got, (SharedFileChunk{expected->transferID, expected->offset, ByteBuffer::copyOf(expected->bytes)}))
          << c.name;
    } else {
      EXPECT_EQ(std::get<TavrelMessage>(*received), *message) << c.name;
    }
  }
}

TEST(LANFileLaneFraming, ErrorTexts) {
  EXPECT_EQ(laneFailure(LaneError::badToken).description(), "File lane token is malformed");
  EXPECT_EQ(laneFailure(LaneError::badHandshake).description(), "File lane handshake did not verify");
  EXPECT_EQ(laneFailure(LaneError::notAFileMessage).description(), "File lane carried something other than a file");
  EXPECT_EQ(sessionFailure(SessionError::outOfOrder).description(), "LAN control message replayed or out of order");
}

}  // namespace
}  // namespace tavrel
