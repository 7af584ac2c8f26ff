#include "core/protocol/udp_fragment_buffer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"

namespace tavrel {
namespace {

ByteBuffer bytes(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i);
  return ByteBuffer(std::move(out));
}

UDPFragment fragmentOf(std::uint32_t sequence, std::uint16_t index, std::uint16_t total, ByteBuffer payload,
                       bool key = false) {
  UDPFragment f;
  f.frameSequence = sequence;
  f.fragIndex = index;
  f.totalFragments = total;
  f.isKeyFrame = key;
  f.payload = std::move(payload);
  return f;
}

// The fragments of a message of `size` bytes cut into `total` pieces.
std::vector<UDPFragment> piecesOf(std::uint32_t sequence, const Bytes& message, std::uint16_t total) {
  auto datagrams = UDPVideoFraming::fragment(message, false, sequence, 255, std::nullopt,
                                             UDPVideoFraming::headerBytes +
                                                 static_cast<std::int64_t>((message.size() + total - 1) / total));
  std::vector<UDPFragment> out;
  for (const auto& d : *datagrams) out.push_back(*UDPVideoFraming::parseHeader(d, 255));
  EXPECT_EQ(out.size(), total);
  return out;
}

Bytes message(std::size_t size, std::uint8_t seed) { return bytes(size, seed).toBytes(); }

TEST(UDPFragmentBuffer, JoinsInIndexOrderWhateverTheArrivalAndNeedsEveryIndex) {
  UDPFragmentBuffer buffer{7, 4, true, 0.0, {}};
  EXPECT_TRUE(buffer.store(2, 4, bytes(3, 20)));
  EXPECT_TRUE(buffer.store(0, 4, bytes(3, 0)));
  EXPECT_TRUE(buffer.store(3, 4, bytes(1, 30)));
  EXPECT_FALSE(buffer.isComplete());
  EXPECT_FALSE(buffer.reassemble());  // index 1 missing

  EXPECT_TRUE(buffer.store(1, 4, bytes(9, 99)));
  EXPECT_TRUE(buffer.store(1, 4, bytes(3, 10)));  // a duplicate replaces the earlier payload
  ASSERT_TRUE(buffer.isComplete());
  EXPECT_EQ(buffer.byteCount(), 10);
  EXPECT_EQ(*buffer.reassemble(), (Bytes{0, 1, 2, 10, 11, 12, 20, 21, 22, 30}));

  // Another count, or an index outside this one, changes nothing.
  EXPECT_FALSE(buffer.store(1, 5, bytes(3, 50)));
  EXPECT_FALSE(buffer.store(4, 4, bytes(3, 50)));
  EXPECT_FALSE(buffer.store(-1, 4, bytes(3, 50)));
  EXPECT_EQ(*buffer.reassemble(), (Bytes{0, 1, 2, 10, 11, 12, 20, 21, 22, 30}));

  EXPECT_EQ(UDPFragmentBuffer{}.reassemble(), Bytes{});
}

TEST(UDPFragmentAssembler, DeliversAFrameOnceFromShuffledAndDuplicatedFragments) {
  const Bytes m = message(1000, 3);
  auto pieces = piecesOf(40, m, 8);
  std::vector<UDPFragment> arrivals = pieces;
  arrivals.push_back(pieces[2]);
  arrivals.push_back(pieces[5]);
  std::mt19937 rng(7);
  std::shuffle(arrivals.begin(), arrivals.end(), rng);
  arrivals.push_back(pieces[0]);  // after completion: the frame was delivered already

  UDPFragmentAssembler assembler;
  std::vector<UDPFragmentAssembler::Frame> frames;
  std::size_t completedAt = 0;
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    if (auto frame = assembler.add(arrivals[i], 1.0)) {
      frames.push_back(std::move(*frame));
      completedAt = i;
    }
  }
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].frameSequence, 40u);
  EXPECT_EQ(frames[0].bytes, m);
  EXPECT_EQ(assembler.openBufferCount(), 0u);
  EXPECT_EQ(assembler.bufferedBytes(), 0);
  // Every fragment after the completing one belongs to a frame already delivered.
  EXPECT_EQ(assembler.drops().stale, static_cast<std::int64_t>(arrivals.size() - completedAt - 1));
}

TEST(UDPFragmentAssembler, LostFragmentHoldsItsFrameUntilANewerFrameCompletes) {
  UDPFragmentAssembler assembler;
  auto older = piecesOf(10, message(300, 1), 3);
  auto newer = piecesOf(11, message(200, 2), 2);
  EXPECT_FALSE(assembler.add(older[0], 0.0));
  EXPECT_FALSE(assembler.add(older[2], 0.0));  // index 1 is lost
  EXPECT_FALSE(assembler.add(newer[1], 0.0));
  EXPECT_EQ(assembler.openBufferCount(), 2u);

  auto frame = assembler.add(newer[0], 0.0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->frameSequence, 11u);
  // The older frame is let go: delivering it now would put it after its successor.
  EXPECT_EQ(assembler.openBufferCount(), 0u);
  EXPECT_FALSE(assembler.add(older[1], 0.0));
  EXPECT_EQ(assembler.drops().stale, 1);
}

TEST(UDPFragmentAssembler, FragmentAnnouncingAnotherCountIsDropped) {
  UDPFragmentAssembler assembler;
  auto pieces = piecesOf(5, message(40, 1), 4);
  EXPECT_FALSE(assembler.add(pieces[0], 0.0));
  // Index 1 of a "2-fragment" frame 5 would complete a bogus frame if it were believed.
  EXPECT_FALSE(assembler.add(fragmentOf(5, 1, 2, bytes(10, 0)), 0.0));
  EXPECT_EQ(assembler.drops().countMismatch, 1);
  EXPECT_EQ(assembler.bufferedBytes(), 10);
  for (int i = 1; i < 3; ++i) EXPECT_FALSE(assembler.add(pieces[i], 0.0));
  auto frame = assembler.add(pieces[3], 0.0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes, message(40, 1));
}

TEST(UDPFragmentAssembler, OpenFramesAndTheirBytesAreBoundedPerSender) {
  UDPFragmentAssembler::Limits limits;
  limits.maxOpenBuffers = 4;
  limits.maxBufferedBytes = 10'000;
  UDPFragmentAssembler assembler(limits);

  // A flood of first fragments of ever newer frames that never complete.
  for (std::uint32_t s = 0; s < 100; ++s) {
    EXPECT_FALSE(assembler.add(fragmentOf(s, 0, 8192, bytes(100, 0)), 0.0));
    EXPECT_LE(assembler.openBufferCount(), 4u);
  }
  EXPECT_EQ(assembler.drops().evictedFrames, 96);
  // An older frame than every open one gets no room.
  EXPECT_FALSE(assembler.add(fragmentOf(50, 0, 2, bytes(100, 0)), 0.0));
  EXPECT_EQ(assembler.drops().overflow, 1);

  // Bytes: one frame's fragments past the budget let that frame go.
  for (std::uint16_t i = 0; i < 200; ++i) {
    assembler.add(fragmentOf(200, i, 8192, bytes(1000, 0)), 0.0);
    EXPECT_LE(assembler.bufferedBytes(), 10'000);
  }
  // And the newest frame still completes after the older ones were pushed out.
  auto pieces = piecesOf(300, message(9000, 4), 9);
  std::optional<UDPFragmentAssembler::Frame> frame;
  for (const auto& p : pieces) frame = assembler.add(p, 0.0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes, message(9000, 4));
}

TEST(UDPFragmentAssembler, FramesStartedBeforeACutoffAreLetGo) {
  UDPFragmentAssembler assembler;
  assembler.add(fragmentOf(1, 0, 3, bytes(10, 0)), 1.0);
  assembler.add(fragmentOf(2, 0, 2, bytes(10, 0)), 2.0);
  assembler.add(fragmentOf(1, 1, 3, bytes(10, 0)), 3.0);  // a frame's age counts from its first fragment
  assembler.discardStartedBefore(1.5);
  EXPECT_EQ(assembler.openBufferCount(), 1u);
  EXPECT_EQ(assembler.bufferedBytes(), 10);
  EXPECT_TRUE(assembler.add(fragmentOf(2, 1, 2, bytes(10, 0)), 3.0));
}

TEST(UDPFragmentAssembler, JoinsEachPayloadAtItsPlaceAndDropsFragmentsOfAnotherSize) {
  // A 25-byte message in fragments of 10, 10 and 5 bytes (indices 0, 1, 2), arriving as listed;
  // what is delivered and how many fragments were dropped for their size.
  const Bytes m = message(25, 9);
  const auto piece = [&](std::uint16_t index, std::size_t size) {
    return fragmentOf(3, index, 3, ByteBuffer(Bytes(m.begin() + index * 10, m.begin() + index * 10 + size)));
  };
  const auto odd = [&](std::uint16_t index, std::size_t size) { return fragmentOf(3, index, 3, bytes(size, 200)); };
  struct Case {
    const char* name;
    std::vector<UDPFragment> arrivals;
    bool delivered;
    std::int64_t sizeDrops;
    std::int64_t heldAfter;  // payload bytes still held
  };
  const std::vector<Case> cases = {
      {"in order", {piece(0, 10), piece(1, 10), piece(2, 5)}, true, 0, 0},
      {"last first", {piece(2, 5), piece(1, 10), piece(0, 10)}, true, 0, 0},
      {"last first, replaced before the layout is known", {odd(2, 7), piece(2, 5), piece(0, 10), piece(1, 10)}, true, 0, 0},
      {"a shorter middle fragment", {piece(0, 10), odd(1, 9), piece(2, 5)}, false, 1, 15},
      {"a longer middle fragment, then the right one", {piece(0, 10), odd(1, 11), piece(1, 10), piece(2, 5)}, true, 1, 0},
      {"a last fragment longer than the others", {piece(0, 10), odd(2, 11), piece(1, 10)}, false, 1, 20},
      {"an early last fragment longer than the first full one", {odd(2, 12), piece(0, 10), piece(1, 10)}, false, 1, 20},
      {"an empty middle fragment", {odd(0, 0), piece(1, 10), piece(2, 5), piece(0, 10)}, true, 1, 0},
  };
  for (const auto& c : cases) {
    UDPFragmentAssembler assembler;
    std::optional<UDPFragmentAssembler::Frame> frame;
    for (const auto& arrival : c.arrivals) {
      if (auto done = assembler.add(arrival, 0.0)) frame = std::move(done);
    }
    EXPECT_EQ(frame.has_value(), c.delivered) << c.name;
    if (frame) {
      EXPECT_EQ(frame->bytes, m) << c.name;
    }
    EXPECT_EQ(assembler.drops().sizeMismatch, c.sizeDrops) << c.name;
    EXPECT_EQ(assembler.bufferedBytes(), c.heldAfter) << c.name;
    if (frame) {
      EXPECT_EQ(assembler.reservedBytes(), 0) << c.name;
    }
  }
}

TEST(UDPFragmentAssembler, RoomSetAsideForWholeFramesIsBoundedPerSender) {
  UDPFragmentAssembler::Limits limits;
  limits.maxReservedBytes = 1'000'000;
  UDPFragmentAssembler assembler(limits);
  // A frame whose announced size alone passes the bound is never given room.
  EXPECT_FALSE(assembler.add(fragmentOf(1, 0, 8192, bytes(1400, 0)), 0.0));
  EXPECT_EQ(assembler.openBufferCount(), 0u);
  EXPECT_EQ(assembler.reservedBytes(), 0);

  // A kilobyte of payload each, yet 400 kB set aside each: the oldest make room.
  for (std::uint32_t s = 10; s < 20; ++s) {
    EXPECT_FALSE(assembler.add(fragmentOf(s, 0, 400, bytes(1000, 0)), 0.0));
    EXPECT_LE(assembler.reservedBytes(), 1'000'000);
  }
  EXPECT_EQ(assembler.openBufferCount(), 2u);
  EXPECT_EQ(assembler.reservedBytes(), 800'000);

  // Last fragments held before their frame's layout is known count what they hold.
  EXPECT_FALSE(assembler.add(fragmentOf(30, 399, 400, bytes(700, 0)), 0.0));
  EXPECT_EQ(assembler.reservedBytes(), 800'700);

  // A frame that completes gives its room back; so do the older ones it lets go.
  auto pieces = piecesOf(40, message(9000, 4), 9);
  std::optional<UDPFragmentAssembler::Frame> frame;
  for (const auto& p : pieces) frame = assembler.add(p, 0.0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes, message(9000, 4));
  EXPECT_EQ(assembler.openBufferCount(), 0u);
  EXPECT_EQ(assembler.reservedBytes(), 0);
  EXPECT_EQ(assembler.bufferedBytes(), 0);
}

// A loopback UDP socket pair.
struct UdpPair {
  int sender = -1;
  int receiver = -1;
  UdpPair() {
    receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
    EXPECT_EQ(::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~UdpPair() {
    ::close(sender);
    ::close(receiver);
  }
  std::optional<ByteBuffer> receive() const {
    pollfd entry{receiver, POLLIN, 0};
    if (::poll(&entry, 1, 5000) != 1) return std::nullopt;  // a failsafe, never a measurement
    Bytes datagram(65'536);
    const ssize_t n = ::recv(receiver, datagram.data(), datagram.size(), 0);
    if (n < 0) return std::nullopt;
    datagram.resize(static_cast<std::size_t>(n));
    return ByteBuffer(std::move(datagram));
  }
};

std::shared_ptr<LANSessionCrypto> derive(const crypto::X25519PrivateKey& local, ByteView remote, ByteView transcript) {
  auto session = LANSessionCrypto::deriveSession(local, remote, transcript);
  EXPECT_TRUE(session);
  return *session;
}

TEST(UDPFragmentLoopback, FiveMegabyteSealedFrameCrossesAsFragmentsAndIsRejoined) {
  auto hostKey = *LANSessionCrypto::generateEphemeralPrivateKey();
  auto deviceKey = *LANSessionCrypto::generateEphemeralPrivateKey();
  const auto hostPublic = LANSessionCrypto::publicKeyBytes(hostKey);
  const auto devicePublic = LANSessionCrypto::publicKeyBytes(deviceKey);
  const Bytes transcript = LANSessionCrypto::sessionTranscript(Bytes(32, 9), "mac", "phone", devicePublic, hostPublic);
  auto host = derive(hostKey, devicePublic, transcript);
  auto device = derive(deviceKey, hostPublic, transcript);

  VideoFrameData frame;
  frame.parameterSets = {Bytes{0x40, 1}, Bytes{0x42, 1}, Bytes{0x44, 1}};
  frame.bufferData = bytes(5 * 1024 * 1024, 17);
  frame.isKeyFrame = true;
  frame.width = 2560;
  frame.height = 1600;
  const TavrelMessage sent = msg::VideoFrame{frame};
  auto sealed = host->sealUDPS2C(TavrelBinaryCodec::encode(sent));
  ASSERT_TRUE(sealed);

  auto datagrams = UDPVideoFraming::fragment(*sealed, true, 77, TavrelConstants::udpVideoMarker, std::nullopt,
                                             TavrelConstants::udpFragmentPayloadCapacity);
  ASSERT_TRUE(datagrams);
  ASSERT_GT(datagrams->size(), 3600u);

  // Out of order and with duplicates; one datagram in flight at a time, so the socket's
  // receive buffer never overflows.
  std::vector<std::size_t> order(datagrams->size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 rng(11);
  std::shuffle(order.begin(), order.end(), rng);
  order.insert(order.begin() + 100, order.begin(), order.begin() + 50);

  UdpPair pair;
  UDPFragmentAssembler assembler;
  std::optional<UDPFragmentAssembler::Frame> joined;
  for (std::size_t i : order) {
    const ByteBuffer& d = (*datagrams)[i];
    ASSERT_EQ(::send(pair.sender, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    auto received = pair.receive();
    ASSERT_TRUE(received);
    auto fragment = UDPVideoFraming::parseHeader(*received, TavrelConstants::udpVideoMarker);
    ASSERT_TRUE(fragment);
    if (auto completed = assembler.add(*fragment, 0.0)) {
      ASSERT_FALSE(joined) << "delivered twice";
      joined = std::move(completed);
    }
  }
  ASSERT_TRUE(joined);
  EXPECT_TRUE(joined->isKeyFrame);
  auto opened = device->openUDPS2C(joined->bytes);
  ASSERT_TRUE(opened);
  auto decoded = TavrelBinaryCodec::decode(ByteBuffer(std::move(*opened)));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, sent);
}

}  // namespace
}  // namespace tavrel
