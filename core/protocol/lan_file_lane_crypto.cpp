#include "core/protocol/lan_file_lane_crypto.h"

#include <limits>

#include "base/crypto/hkdf.h"
#include "core/protocol/link_labels.h"

namespace tavrel {
namespace {

using SessionError = LANSessionCrypto::SessionError;

// Two 32-byte keys and the 4-byte salt.
constexpr std::size_t kLaneKeyScheduleLength = 2 * 32 + link_seal::kSaltSize;

}  // namespace

std::optional<LANFileLaneCrypto::Direction> LANFileLaneCrypto::direction(std::uint8_t raw) {
  if (raw != 5 && raw != 6) return std::nullopt;
  return static_cast<Direction>(raw);
}

std::string_view LANFileLaneCrypto::describe(LaneError error) {
  switch (error) {
    case LaneError::badToken: return "File lane token is malformed";
    case LaneError::badHandshake: return "File lane handshake did not verify";
    case LaneError::notAFileMessage: return "File lane carried something other than a file";
  }
  return "File lane handshake did not verify";
}

std::string LANFileLaneCrypto::Failure::description() const {
  if (const auto* lane = std::get_if<LaneError>(&cause)) return std::string(describe(*lane));
  if (const auto* session = std::get_if<SessionError>(&cause)) {
    return std::string(LANSessionCrypto::describe(*session));
  }
  return std::get<TavrelProtocolError>(cause).description();
}

std::expected<std::shared_ptr<LANFileLaneCrypto>, LANFileLaneCrypto::LaneError> LANFileLaneCrypto::make(
    ByteView fileLaneSecret, ByteView token) {
  if (token.size() != tokenByteCount) return std::unexpected(LaneError::badToken);
  auto schedule = crypto::hkdfSha256(token, fileLaneSecret, asBytes(LinkLabels::fileLaneKey), kLaneKeyScheduleLength);
  // HKDF fails only on lengths, which are fixed here; a library fault is no valid token either.
  if (!schedule) return std::unexpected(LaneError::badToken);
  const ByteView bytes = schedule->view();
  link_seal::Salt salt{};
  std::copy_n(bytes.begin() + 64, link_seal::kSaltSize, salt.begin());
  return std::shared_ptr<LANFileLaneCrypto>(new LANFileLaneCrypto(
      crypto::SecretBytes::copyOf(bytes.first(32)), crypto::SecretBytes::copyOf(bytes.subspan(32, 32)), salt));
}

LANFileLaneCrypto::LANFileLaneCrypto(crypto::SecretBytes clientToHostKey, crypto::SecretBytes hostToClientKey,
                                     link_seal::Salt salt)
    : keys_{LinkDirectionKey(std::move(clientToHostKey)), LinkDirectionKey(std::move(hostToClientKey))}, salt_(salt) {}

std::expected<void, SessionError> LANFileLaneCrypto::sealInto(ByteView plaintext, Direction direction,
                                                              std::span<std::uint8_t> out) {
  return sealInto(plaintext, ByteView(), direction, out);
}

std::expected<void, SessionError> LANFileLaneCrypto::sealInto(ByteView head, ByteView tail, Direction direction,
                                                              std::span<std::uint8_t> out) {
  if (out.size() != head.size() + tail.size() + LANSessionCrypto::sealOverhead) {
    return std::unexpected(SessionError::invalidSealedBlob);
  }
  std::uint64_t counter = 0;
  {
    std::lock_guard lock(mutex_);
    std::uint64_t& next = sealed_[index(direction)];
    if (next == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(SessionError::counterWrapped);
    counter = next++;
  }
  const auto raw = static_cast<std::uint8_t>(direction);
  const bool sealed = tail.empty() ? keys_[index(direction)].sealInto(salt_, raw, counter, head, out).has_value()
                                   : keys_[index(direction)].sealInto(salt_, raw, counter, head, tail, out).has_value();
  if (!sealed) return std::unexpected(SessionError::invalidSealedBlob);
  return {};
}

std::expected<Bytes, SessionError> LANFileLaneCrypto::seal(ByteView plaintext, Direction direction) {
  Bytes out(plaintext.size() + LANSessionCrypto::sealOverhead);
  if (auto sealed = sealInto(plaintext, direction, out); !sealed) return std::unexpected(sealed.error());
  return out;
}

std::expected<void, SessionError> LANFileLaneCrypto::openInto(ByteView blob, Direction direction,
                                                              std::span<std::uint8_t> out) {
  if (blob.size() < LANSessionCrypto::sealOverhead || out.size() != blob.size() - LANSessionCrypto::sealOverhead) {
    return std::unexpected(SessionError::invalidSealedBlob);
  }
  const std::uint64_t counter = link_seal::counterOf(blob);
  {
    std::lock_guard lock(mutex_);
    if (expected_[index(direction)] != counter) return std::unexpected(SessionError::outOfOrder);
  }
  if (!keys_[index(direction)].openInto(static_cast<std::uint8_t>(direction), blob, out)) {
    return std::unexpected(SessionError::openFailed);
  }
  std::lock_guard lock(mutex_);
  std::uint64_t& expected = expected_[index(direction)];
  if (expected != counter) {
    crypto::wipe(out);
    return std::unexpected(SessionError::outOfOrder);
  }
  ++expected;
  return {};
}

std::expected<Bytes, SessionError> LANFileLaneCrypto::unseal(ByteView blob, Direction direction) {
  if (blob.size() < LANSessionCrypto::sealOverhead) return std::unexpected(SessionError::invalidSealedBlob);
  Bytes out(blob.size() - LANSessionCrypto::sealOverhead);
  if (auto opened = openInto(blob, direction, out); !opened) return std::unexpected(opened.error());
  return out;
}

std::uint64_t LANFileLaneCrypto::sendCounter(Direction direction) const {
  std::lock_guard lock(mutex_);
  return sealed_[index(direction)];
}

std::uint64_t LANFileLaneCrypto::expectedCounter(Direction direction) const {
  std::lock_guard lock(mutex_);
  return expected_[index(direction)];
}

void LANFileLaneCrypto::setSendCounterForTesting(Direction direction, std::uint64_t next) {
  std::lock_guard lock(mutex_);
  sealed_[index(direction)] = next;
}

}  // namespace tavrel
