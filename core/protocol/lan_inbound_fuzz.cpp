// The LAN's inbound byte parsers on hostile input; the first byte picks one.
//
// Framer: arbitrary bytes, cut into reads where the input says, through the TCP framer's two
// entry points. The bodies it cuts must be exactly those a plain reading of the joined bytes
// gives, it must refuse the first length word above its limit and nothing before it, and what
// it keeps between reads stays bounded.
//
// Fragments: arbitrary datagrams through the media header reader and the fragment assembler
// with small limits (open frames and bytes bounded, deliveries in sequence order), and a
// message of the input's own cut, shuffled and repeated, which must come back once, whole.
//
// File lane: the lane's hello and sealed file frames. A forged hello never verifies; a genuine
// one with a byte changed does not either; lane streams open only as file messages; genuine
// chunks sealed by the device read back in order, and not twice.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/protocol/lan_file_lane_framing.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/tcp_message_framer.h"
#include "core/protocol/udp_fragment_buffer.h"
#include "core/protocol/udp_video_framing.h"

using namespace tavrel;

namespace {

constexpr std::uint32_t kLimit = 1024;

// The bodies of the whole stream read in one go, and whether a too-large length word ends it.
struct Expected {
  std::vector<Bytes> bodies;
  bool refused = false;
};

Expected plainReading(const Bytes& stream) {
  Expected expected;
  std::size_t at = 0;
  while (stream.size() - at >= 4) {
    // Little-endian, as the wire has it.
    const std::uint32_t length = std::uint32_t(stream[at]) | (std::uint32_t(stream[at + 1]) << 8) |
                                 (std::uint32_t(stream[at + 2]) << 16) | (std::uint32_t(stream[at + 3]) << 24);
    if (length > kLimit) {
      expected.refused = true;
      return expected;
    }
    if (stream.size() - at - 4 < length) break;
    expected.bodies.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                 stream.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    at += 4 + length;
  }
  return expected;
}

void framerRoad(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return;
  // The first byte sets the read size pattern; the rest is the stream.
  const std::uint8_t pattern = bytes[0];
  const Bytes stream(bytes + 1, bytes + size);
  const Expected expected = plainReading(stream);

  TCPMessageFramer framer(kLimit);
  std::vector<Bytes> got;
  bool refused = false;
  std::size_t at = 0;
  for (int read = 0; at < stream.size(); ++read) {
    const std::size_t chunk = std::min<std::size_t>(stream.size() - at, 1 + ((pattern + read * 37) % 97));
    const ByteView view(stream.data() + at, chunk);
    auto cut = read % 2 == 0 ? framer.append(view) : framer.append(ByteBuffer::copyOf(view));
    at += chunk;
    if (!cut) {
      refused = true;
      break;
    }
    for (const auto& body : *cut) got.emplace_back(body.view().begin(), body.view().end());
    // What waits is at most one frame under way and its length word.
    if (framer.bufferedByteCount() - framer.readOffset() > kLimit + 4) __builtin_trap();
  }
  if (refused != expected.refused) __builtin_trap();
  // A refusal drops the bodies of the read that carried it; all before must match.
  if (got.size() > expected.bodies.size()) __builtin_trap();
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != expected.bodies[i]) __builtin_trap();
  }
  if (!refused && got.size() != expected.bodies.size()) __builtin_trap();
}

constexpr std::uint8_t kMarker = 0x07;

void hostileStream(const std::uint8_t* bytes, std::size_t size) {
  UDPFragmentAssembler::Limits limits;
  limits.maxOpenBuffers = 3;
  limits.maxBufferedBytes = 512;
  limits.maxReservedBytes = 2048;
  UDPFragmentAssembler assembler(limits);
  std::optional<std::uint32_t> lastDelivered;
  double now = 0;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t length = bytes[at];
    now += bytes[at + 1] / 64.0;
    at += 2;
    const std::size_t n = std::min(length, size - at);
    Bytes datagram(bytes + at, bytes + at + n);
    at += n;
    if (!datagram.empty()) datagram[0] = kMarker;  // most inputs should get past the marker
    const auto fragment = UDPVideoFraming::parseHeader(ByteBuffer(std::move(datagram)), kMarker);
    if (!fragment) continue;
    if (fragment->fragIndex >= fragment->totalFragments || fragment->totalFragments == 0) __builtin_trap();
    assembler.discardStartedBefore(now - 1.0);
    const auto frame = assembler.add(*fragment, now);
    if (assembler.openBufferCount() > limits.maxOpenBuffers) __builtin_trap();
    if (assembler.bufferedBytes() > limits.maxBufferedBytes || assembler.bufferedBytes() < 0) __builtin_trap();
    if (assembler.reservedBytes() > limits.maxReservedBytes || assembler.reservedBytes() < 0) __builtin_trap();
    if (assembler.reservedBytes() < assembler.bufferedBytes()) __builtin_trap();
    if (!frame) continue;
    if (lastDelivered && !UDPVideoFraming::isNewer(frame->frameSequence, *lastDelivered)) __builtin_trap();
    lastDelivered = frame->frameSequence;
  }
}

void roundTrip(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return;
  const std::int64_t datagramSize = UDPVideoFraming::headerBytes + 1 + bytes[0] % 32;
  const std::uint8_t order = bytes[1];
  const Bytes message(bytes + 2, bytes + size);
  if (message.empty()) return;  // a bare header carries nothing a receiver takes
  const auto datagrams = UDPVideoFraming::fragment(message, false, 41, kMarker, std::nullopt, datagramSize);
  if (!datagrams) return;
  std::vector<ByteBuffer> shuffled = *datagrams;
  // A rotation and every third one repeated: order and duplicates must not matter.
  std::rotate(shuffled.begin(), shuffled.begin() + static_cast<std::ptrdiff_t>(order % shuffled.size()), shuffled.end());
  for (std::size_t i = 0; i < datagrams->size(); i += 3) shuffled.push_back((*datagrams)[i]);
  UDPFragmentAssembler assembler;
  int delivered = 0;
  for (const auto& datagram : shuffled) {
    const auto fragment = UDPVideoFraming::parseHeader(datagram, kMarker);
    if (!fragment) {
      // Only a count above what a receiver takes is refused.
      if (static_cast<std::int64_t>(datagrams->size()) <= UDPVideoFraming::maxFragmentsPerMessage) __builtin_trap();
      return;
    }
    if (auto frame = assembler.add(*fragment, 0.0)) {
      ++delivered;
      if (frame->bytes != message) __builtin_trap();
    }
  }
  if (delivered != 1) __builtin_trap();
}

struct Ends {
  std::shared_ptr<LANFileLaneCrypto> host;
  std::shared_ptr<LANFileLaneCrypto> device;
};

const Bytes kToken(LANFileLaneFraming::tokenByteCount, 0x5C);

// One session for the process (key agreement is slow); fresh lane keys for every input, as
// each lane starts its counters afresh.
Ends freshLane() {
  static const auto sessions = [] {
    const Bytes transcript(64, 0x11);
    const auto hostEph = *LANSessionCrypto::generateEphemeralPrivateKey();
    const auto deviceEph = *LANSessionCrypto::generateEphemeralPrivateKey();
    const auto hostPublic = LANSessionCrypto::publicKeyBytes(hostEph);
    const auto devicePublic = LANSessionCrypto::publicKeyBytes(deviceEph);
    return std::pair{*LANSessionCrypto::deriveSession(hostEph, devicePublic, transcript),
                     *LANSessionCrypto::deriveSession(deviceEph, hostPublic, transcript)};
  }();
  return Ends{*sessions.first->makeFileLaneCrypto(kToken), *sessions.second->makeFileLaneCrypto(kToken)};
}

using Direction = LANFileLaneFraming::Direction;

void fileLaneRoad(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return;
  const ByteView rest(bytes + 1, size - 1);
  Ends lane = freshLane();
  switch (bytes[0] % 4) {
    case 0: {
      if (const auto claimed = LANFileLaneFraming::claimedToken(rest)) {
        if (claimed->size() != LANFileLaneFraming::tokenByteCount) __builtin_trap();
      }
      if (LANFileLaneFraming::verifyHello(rest, kToken, *lane.host)) __builtin_trap();
      break;
    }
    case 1: {
      auto hello = *LANFileLaneFraming::helloBody(kToken, *lane.device);
      const std::uint8_t flip = rest.empty() ? 0 : rest[0];
      const std::size_t where = rest.size() < 3 ? 0 : (std::size_t(rest[1]) << 8 | rest[2]) % hello.size();
      hello[where] ^= flip;
      const bool verified = LANFileLaneFraming::verifyHello(hello, kToken, *lane.host).has_value();
      if (verified != (flip == 0)) __builtin_trap();
      break;
    }
    case 2: {
      TCPMessageFramer framer(TavrelConstants::fileLaneMaxFrameBytes);
      auto bodies = framer.append(rest);
      if (!bodies) break;
      for (const auto& body : *bodies) {
        if (const auto message = LANFileLaneFraming::message(body.view(), *lane.host, Direction::clientToHost)) {
          if (!message->is<msg::FileChunk>() && !message->is<msg::FileEnd>()) __builtin_trap();
        }
      }
      break;
    }
    case 3: {
      const Uuid transfer{};
      std::uint64_t offset = 0;
      for (std::size_t at = 0; at < rest.size();) {
        const std::size_t n = std::min<std::size_t>(rest.size() - at, 1 + rest[at] % 200);
        const msg::FileChunk chunk{transfer, offset, Bytes(rest.begin() + at, rest.begin() + at + n)};
        const auto frame = LANFileLaneFraming::frame(chunk, *lane.device, Direction::clientToHost);
        if (!frame) __builtin_trap();
        const ByteView body(frame->data() + TCPMessageFramer::lengthPrefixBytes,
                            frame->size() - TCPMessageFramer::lengthPrefixBytes);
        const auto opened = LANFileLaneFraming::message(body, *lane.host, Direction::clientToHost);
        if (!opened || !opened->is<msg::FileChunk>() || *opened->getIf<msg::FileChunk>() != chunk) __builtin_trap();
        // The same frame again is a replay.
        if (LANFileLaneFraming::message(body, *lane.host, Direction::clientToHost)) __builtin_trap();
        offset += n;
        at += n;
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  switch (bytes[0] % 3) {
    case 0:
      framerRoad(bytes + 1, size - 1);
      break;
    case 1: {
      const std::size_t half = (size - 1) / 2;
      hostileStream(bytes + 1, half);
      roundTrip(bytes + 1 + half, size - 1 - half);
      break;
    }
    case 2:
      fileLaneRoad(bytes + 1, size - 1);
      break;
  }
  return 0;
}
