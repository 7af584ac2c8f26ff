#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "base/byte_buffer.h"
#include "base/crypto/secret_bytes.h"
#include "core/protocol/lan_file_lane_crypto.h"
#include "core/protocol/link_labels.h"
#include "core/protocol/shared_file_chunk.h"
#include "core/protocol/tavrel_message.h"

namespace tavrel {

// What travels on a file lane. Every body goes in a frame of the TCP length framing (4-byte
// little-endian length, then the body):
//   hello  (device, first frame): "TFL1", the 16-byte token in the clear, and a blob sealed
//          clientToHost at counter 0 of the hello label and the token: 100 bytes;
//   accept (host, first frame): a blob sealed hostToClient at counter 0 of the accept label
//          and the token: 81 bytes;
//   data   (every later frame): a blob whose plaintext is one encoded fileChunk or fileEnd,
//          from counter 1 in each direction.
// The host finds the grant by `claimedToken`, makes the lane's crypto, checks the hello,
// answers with `acceptBody`, sends hostToClient and opens clientToHost.
struct LANFileLaneFraming {
  using Direction = LANFileLaneCrypto::Direction;
  using Failure = LANFileLaneCrypto::Failure;

  static constexpr std::size_t tokenByteCount = LANFileLaneCrypto::tokenByteCount;
  static constexpr std::string_view magic = LinkLabels::fileLaneMagic;
  static constexpr std::size_t helloBodySize =
      magic.size() + tokenByteCount + LinkLabels::fileLaneHello.size() + tokenByteCount + LANSessionCrypto::sealOverhead;
  static constexpr std::size_t acceptBodySize =
      LinkLabels::fileLaneAccept.size() + tokenByteCount + LANSessionCrypto::sealOverhead;
  // The shortest hello that can claim a token: magic, token and the smallest blob.
  static constexpr std::size_t minimumClaimingHello = magic.size() + tokenByteCount + LANSessionCrypto::sealOverhead;

  // A fresh one-time token from the secure random source.
  static std::expected<crypto::SecretBytes, crypto::CryptoError> makeToken();

  static std::expected<Bytes, Failure> helloBody(ByteView token, LANFileLaneCrypto& crypto);
  // The token a hello claims (a view into `hello`), or nothing when it is too short or lacks
  // the magic. Uses no keys: it only picks the grant whose keys then check the hello.
  static std::optional<ByteView> claimedToken(ByteView hello);
  // The claim must equal the granted token (`badHandshake` before any decryption), the blob
  // must open as the next clientToHost blob, and it must seal the hello label and the token.
  static std::expected<void, Failure> verifyHello(ByteView hello, ByteView token, LANFileLaneCrypto& crypto);

  static std::expected<Bytes, Failure> acceptBody(ByteView token, LANFileLaneCrypto& crypto);
  static std::expected<void, Failure> verifyAccept(ByteView accept, ByteView token, LANFileLaneCrypto& crypto);

  // A complete frame (length prefix included) of a fileChunk or fileEnd; any other message is
  // `notAFileMessage` and uses no counter.
  static std::expected<Bytes, Failure> frame(const TavrelMessage& message, LANFileLaneCrypto& crypto,
                                             Direction direction);
  // The frame of msg::FileChunk{transferID, offset, bytes}, byte for byte what `frame` makes of
  // it, sealed straight from `bytes` instead of from an encoded copy of them.
  static std::expected<ByteBuffer, Failure> chunkFrame(Uuid transferID, std::uint64_t offset, ByteView bytes,
                                                  LANFileLaneCrypto& crypto, Direction direction);
  // The message of a frame body (without its length prefix). A body that opens but holds
  // another kind of message is `notAFileMessage`, with the counter already advanced.
  static std::expected<TavrelMessage, Failure> message(ByteView body, LANFileLaneCrypto& crypto,
                                                       Direction direction);
  // The same, except that a fileChunk comes as a SharedFileChunk whose bytes are a window onto
  // the opened frame (not copied into a message); it decodes exactly as `message` would.
  using Received = std::variant<SharedFileChunk, TavrelMessage>;
  static std::expected<Received, Failure> received(ByteView body, LANFileLaneCrypto& crypto, Direction direction);

  LANFileLaneFraming() = delete;
};

}  // namespace tavrel
