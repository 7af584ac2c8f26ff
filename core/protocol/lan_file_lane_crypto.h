#pragma once

#include <array>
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
#include "base/crypto/secret_bytes.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/tavrel_protocol_error.h"

namespace tavrel {

// The keys and counters of one file-lane connection: a key per direction and a 4-byte salt,
// derived from the session's lane secret with the grant's one-time token as HKDF salt, so
// every grant has keys of its own. Blobs have the session's layout; both directions open
// strictly in order. Thread-safe; the lock covers only the counters, never the encryption,
// which runs through each direction's kept cipher context (LinkDirectionKey).
class LANFileLaneCrypto {
 public:
  // Distinct from the session's directions 1 to 4, so a lane blob never opens as a session
  // blob even under the same key.
  enum class Direction : std::uint8_t { clientToHost = 5, hostToClient = 6 };
  static std::optional<Direction> direction(std::uint8_t raw);

  using LaneError = LANFileLaneError;
  using SessionError = LANSessionCrypto::SessionError;
  static std::string_view describe(LaneError error);

  // Any failure of a lane operation: the lane's own, a sealing or opening failure of the
  // session's kinds, or a decoding failure of a received frame.
  struct Failure {
    std::variant<LaneError, SessionError, TavrelProtocolError> cause;
    std::string description() const;
    bool operator==(const Failure&) const = default;
  };

  static constexpr std::size_t tokenByteCount = 16;

  // Normally reached through LANSessionCrypto::makeFileLaneCrypto.
  static std::expected<std::shared_ptr<LANFileLaneCrypto>, LaneError> make(ByteView fileLaneSecret, ByteView token);

  LANFileLaneCrypto(const LANFileLaneCrypto&) = delete;
  LANFileLaneCrypto& operator=(const LANFileLaneCrypto&) = delete;

  std::expected<Bytes, SessionError> seal(ByteView plaintext, Direction direction);
  // Into `out`, exactly plaintext.size() + LANSessionCrypto::sealOverhead bytes.
  std::expected<void, SessionError> sealInto(ByteView plaintext, Direction direction, std::span<std::uint8_t> out);
  // The plaintext `head` followed by `tail`, sealed as one blob without joining them first;
  // `out` is exactly head.size() + tail.size() + LANSessionCrypto::sealOverhead bytes.
  std::expected<void, SessionError> sealInto(ByteView head, ByteView tail, Direction direction,
                                             std::span<std::uint8_t> out);
  std::expected<Bytes, SessionError> unseal(ByteView blob, Direction direction);
  std::expected<void, SessionError> openInto(ByteView blob, Direction direction, std::span<std::uint8_t> out);

  std::uint64_t sendCounter(Direction direction) const;
  std::uint64_t expectedCounter(Direction direction) const;
  void setSendCounterForTesting(Direction direction, std::uint64_t next);

 private:
  LANFileLaneCrypto(crypto::SecretBytes clientToHostKey, crypto::SecretBytes hostToClientKey, link_seal::Salt salt);
  static std::size_t index(Direction direction) { return direction == Direction::clientToHost ? 0 : 1; }

  std::array<LinkDirectionKey, 2> keys_;  // clientToHost, hostToClient
  const link_seal::Salt salt_;

  mutable std::mutex mutex_;
  std::array<std::uint64_t, 2> sealed_{};
  std::array<std::uint64_t, 2> expected_{};
};

}  // namespace tavrel
