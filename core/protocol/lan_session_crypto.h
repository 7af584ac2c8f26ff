#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/byte_buffer.h"
#include "base/crypto/crypto_error.h"
#include "base/crypto/secret_bytes.h"
#include "base/crypto/x25519.h"
#include "core/protocol/link_direction_key.h"
#include "core/protocol/link_seal.h"

namespace tavrel {

class LANFileLaneCrypto;

// The file lane's own failures (`LANFileLaneCrypto::LaneError`); declared here because a
// session makes its lanes.
enum class LANFileLaneError : std::uint8_t {
  badToken,         // a grant token that is not 16 bytes
  badHandshake,     // a hello or accept that does not claim, or does not seal, the token
  notAFileMessage,  // a lane frame holding anything but fileChunk or fileEnd
};

// Receive state of one UDP direction: which of the last 1024 sequence numbers were accepted.
// Sequence number s owns bit s mod 64 of word (s / 64) mod 16.
struct ReplayWindow {
  static constexpr std::uint64_t size = 1024;

  std::array<std::uint64_t, 16> bits{};
  std::uint64_t highest = 0;
  bool hasSeen = false;

  // Whether `sequence` would be accepted now; changes nothing.
  bool check(std::uint64_t sequence) const;
  // Accepts `sequence` and records it, or refuses it (seen already, or 1024 or more behind the
  // highest accepted) without any change.
  bool commit(std::uint64_t sequence);

  bool operator==(const ReplayWindow&) const = default;
};

// The keys and sequence state of one client's encrypted LAN session: an AES-256-GCM key per
// channel and direction, the 4-byte nonce salt, the secret that keys the session's file lanes,
// a send counter per direction, the one counter each TCP direction may open next, and a replay
// window per UDP direction.
//
// A sealed blob is salt (4), counter (8, little-endian), ciphertext, tag (16): 28 bytes more
// than its plaintext. A sealed TCP body is the marker byte 0x01 and a blob.
//
// Thread-safe. A send counter is reserved with one compare-and-swap, and the last value is
// never handed out, so a counter never wraps and no nonce is used twice. The lock covers only
// the read-only check and the commit of a received counter. Encryption runs outside both,
// each direction through its own kept cipher (LinkDirectionKey: shared by every call under
// ipsec-mb, lent to one call at a time under OpenSSL, never locked). Seals of one direction
// therefore get distinct counters but may finish in another order, which the UDP window
// tolerates and a TCP receiver does not: seal and send each TCP direction from one serial
// queue. A failed open changes nothing, so a forged or damaged blob cannot move any counter
// or window.
class LANSessionCrypto {
 public:
  enum class Direction : std::uint8_t { tcpC2S = 1, tcpS2C = 2, udpS2C = 3, udpC2S = 4 };
  static std::optional<Direction> direction(std::uint8_t raw);

  enum class SessionError : std::uint8_t {
    notArmed,           // for the transport: a sealed exchange before the session is armed
    invalidSealedBlob,  // too short for a blob, a TCP body without its marker, or no output
    openFailed,         // does not authenticate under the direction's key and data
    counterWrapped,     // the direction's send counter is used up
    badEphemeralKey,    // a remote X25519 key that is not 32 bytes
    replayed,           // UDP: counter already accepted or 1024 or more behind
    outOfOrder,         // TCP: not the one counter expected next
  };
  static std::string_view describe(SessionError error);

  // Failure of `deriveSession`: the remote key's length, or the key agreement itself (a
  // low-order remote key is `weakSharedSecret`).
  struct DeriveError {
    std::variant<SessionError, crypto::CryptoError> cause;
    std::string description() const;
    bool operator==(const DeriveError&) const = default;
  };

  static constexpr std::size_t gcmNonceLength = link_seal::kNonceSize;
  static constexpr std::size_t x25519PublicKeyLength = 32;
  static constexpr std::uint8_t sealedTCPMarker = 1;
  // Bytes a blob adds to its plaintext; a TCP body adds one more for the marker.
  static constexpr std::size_t sealOverhead = link_seal::kOverhead;
  static constexpr std::size_t tcpBodyOverhead = sealOverhead + 1;

  // --- Handshake building blocks (no session needed).
  static std::expected<crypto::X25519PrivateKey, crypto::CryptoError> generateEphemeralPrivateKey();
  static crypto::X25519PublicKey publicKeyBytes(const crypto::X25519PrivateKey& key);

  // The byte strings the handshake signs, and the transcript that binds the keys to it.
  // Endpoint identifiers enter as their UTF-8 bytes, without lengths or terminators.
  static Bytes lanHelloSignPayload(ByteView nonce, std::string_view macEndpointID);
  static Bytes lanEphSignPayload(ByteView nonce, std::string_view macEndpointID, ByteView phoneEphPublic);
  static Bytes lanAcceptSignPayload(ByteView nonce, std::string_view phoneEndpointID, ByteView phoneEphPublic,
                                    ByteView macEphPublic);
  static Bytes sessionTranscript(ByteView nonce, std::string_view macEndpointID, std::string_view phoneEndpointID,
                                 ByteView phoneEphPublic, ByteView macEphPublic);

  // Both ends call this with their own private key and the other's public key over the same
  // transcript, and get the same keys. The blobs are sealed and opened with the quickest
  // AES-GCM engine, or with `engine` (any engine opens any other's blobs); an engine this
  // build or processor lacks is `internalFailure`.
  static std::expected<std::shared_ptr<LANSessionCrypto>, DeriveError> deriveSession(
      const crypto::X25519PrivateKey& localPrivate, ByteView remotePublicBytes, ByteView transcript,
      std::optional<crypto::KeyedAesGcm::Engine> engine = std::nullopt);

  LANSessionCrypto(const LANSessionCrypto&) = delete;
  LANSessionCrypto& operator=(const LANSessionCrypto&) = delete;

  // --- Sealing and opening in any direction.
  std::expected<Bytes, SessionError> seal(Direction direction, ByteView plaintext);
  // Into `out`, exactly plaintext.size() + sealOverhead bytes, so a frame is encrypted straight
  // into a reused packet buffer. The plaintext may sit at out.data() + gcmNonceLength.
  std::expected<void, SessionError> sealInto(Direction direction, ByteView plaintext, std::span<std::uint8_t> out);
  // The plaintext in two parts, `head` then `tail`, read where they lie: a message's header
  // and the frame it carries are sealed without being joined first. `out` is exactly
  // head.size() + tail.size() + sealOverhead bytes and overlaps neither.
  std::expected<void, SessionError> sealInto(Direction direction, ByteView head, ByteView tail,
                                             std::span<std::uint8_t> out);
  std::expected<Bytes, SessionError> unseal(Direction direction, ByteView blob);
  // Into `out`, exactly blob.size() - sealOverhead bytes (a shorter blob is
  // `invalidSealedBlob`). On failure `out` holds no plaintext.
  std::expected<void, SessionError> openInto(Direction direction, ByteView blob, std::span<std::uint8_t> out);

  // TCP bodies: the marker byte, then a blob of the direction (a TCP direction).
  std::expected<Bytes, SessionError> sealTCPBody(Direction direction, ByteView plaintext);
  std::expected<Bytes, SessionError> openTCPBody(Direction direction, ByteView body);

  // The named forms of each direction; the host uses sealTCPBodyServerToClient,
  // openTCPBodyClientToServer, sealUDPS2C and openUDPC2S, and the device the others.
  std::expected<Bytes, SessionError> sealTCPClientToServer(ByteView p) { return seal(Direction::tcpC2S, p); }
  std::expected<Bytes, SessionError> sealTCPServerToClient(ByteView p) { return seal(Direction::tcpS2C, p); }
  std::expected<Bytes, SessionError> sealUDPS2C(ByteView p) { return seal(Direction::udpS2C, p); }
  std::expected<Bytes, SessionError> sealUDPC2S(ByteView p) { return seal(Direction::udpC2S, p); }
  std::expected<Bytes, SessionError> openTCPClientToServer(ByteView b) { return unseal(Direction::tcpC2S, b); }
  std::expected<Bytes, SessionError> openTCPServerToClient(ByteView b) { return unseal(Direction::tcpS2C, b); }
  std::expected<Bytes, SessionError> openUDPS2C(ByteView b) { return unseal(Direction::udpS2C, b); }
  std::expected<Bytes, SessionError> openUDPC2S(ByteView b) { return unseal(Direction::udpC2S, b); }
  std::expected<Bytes, SessionError> sealTCPBodyClientToServer(ByteView p) { return sealTCPBody(Direction::tcpC2S, p); }
  std::expected<Bytes, SessionError> sealTCPBodyServerToClient(ByteView p) { return sealTCPBody(Direction::tcpS2C, p); }
  std::expected<Bytes, SessionError> openTCPBodyClientToServer(ByteView b) { return openTCPBody(Direction::tcpC2S, b); }
  std::expected<Bytes, SessionError> openTCPBodyServerToClient(ByteView b) { return openTCPBody(Direction::tcpS2C, b); }

  // A file lane keyed from this session's lane secret and the grant's 16-byte token; any
  // other token length is `badToken`.
  std::expected<std::shared_ptr<LANFileLaneCrypto>, LANFileLaneError> makeFileLaneCrypto(ByteView token) const;

  // --- Inspection (diagnostics and tests).
  std::uint64_t sendCounter(Direction direction) const;
  // The counter the next TCP blob of `direction` must carry (0 for a UDP direction).
  std::uint64_t expectedCounter(Direction direction) const;
  // The window of a UDP direction (a new window for a TCP direction).
  ReplayWindow replayWindow(Direction direction) const;
  // Puts a direction's send counter at `next`, to reach the end of the counter space.
  void setSendCounterForTesting(Direction direction, std::uint64_t next);

 private:
  struct Keys {
    std::array<crypto::SecretBytes, 4> directionKeys;  // indexed by raw direction - 1
    link_seal::Salt salt{};
    crypto::SecretBytes fileLaneSecret;
  };
  LANSessionCrypto(Keys keys, std::optional<crypto::KeyedAesGcm::Engine> engine);

  static std::size_t index(Direction direction) { return static_cast<std::size_t>(direction) - 1; }
  static bool isTCP(Direction direction) { return direction == Direction::tcpC2S || direction == Direction::tcpS2C; }
  std::expected<std::uint64_t, SessionError> reserveSendCounter(Direction direction);

  std::array<LinkDirectionKey, 4> keys_;  // indexed by raw direction - 1
  const link_seal::Salt salt_;
  const crypto::SecretBytes fileLaneSecret_;

  std::array<std::atomic<std::uint64_t>, 4> sendCounters_{};

  mutable std::mutex mutex_;
  std::array<std::uint64_t, 2> tcpExpected_{};  // tcpC2S, tcpS2C
  std::array<ReplayWindow, 2> udpWindows_{};    // udpS2C, udpC2S
};

}  // namespace tavrel
