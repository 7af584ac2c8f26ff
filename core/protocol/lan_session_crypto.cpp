#include "core/protocol/lan_session_crypto.h"

#include <limits>

#include "base/crypto/hkdf.h"
#include "base/crypto/secret_bytes.h"
#include "core/protocol/lan_file_lane_crypto.h"
#include "core/protocol/link_labels.h"
#include "core/protocol/tavrel_constants.h"

namespace tavrel {
namespace {

using SessionError = LANSessionCrypto::SessionError;

static_assert(ReplayWindow::size == static_cast<std::uint64_t>(TavrelConstants::lanReplayWindow));
static_assert(LANSessionCrypto::x25519PublicKeyLength == crypto::X25519PrivateKey::kKeySize);

constexpr std::uint64_t kLastCounter = std::numeric_limits<std::uint64_t>::max();
// Four 32-byte keys and the 4-byte salt.
constexpr std::size_t kKeyScheduleLength = 4 * 32 + link_seal::kSaltSize;

std::size_t bitIndex(std::uint64_t sequence) { return static_cast<std::size_t>(sequence % ReplayWindow::size); }

}  // namespace

// --- ReplayWindow

bool ReplayWindow::check(std::uint64_t sequence) const {
  if (!hasSeen || sequence > highest) return true;
  if (highest - sequence >= size) return false;
  const std::size_t bit = bitIndex(sequence);
  return (bits[bit / 64] >> (bit % 64) & 1) == 0;
}

bool ReplayWindow::commit(std::uint64_t sequence) {
  auto setBit = [this](std::uint64_t s) {
    const std::size_t bit = bitIndex(s);
    bits[bit / 64] |= std::uint64_t{1} << (bit % 64);
  };
  if (!hasSeen) {
    hasSeen = true;
    highest = sequence;
    setBit(sequence);
    return true;
  }
  if (sequence <= highest) {
    if (!check(sequence)) return false;
    setBit(sequence);
    return true;
  }
  if (sequence - highest >= size) {
    bits.fill(0);
  } else {
    for (std::uint64_t s = highest + 1; s < sequence; ++s) {
      const std::size_t bit = bitIndex(s);
      bits[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
    }
  }
  highest = sequence;
  setBit(sequence);
  return true;
}

// --- Errors

std::optional<LANSessionCrypto::Direction> LANSessionCrypto::direction(std::uint8_t raw) {
  if (raw < 1 || raw > 4) return std::nullopt;
  return static_cast<Direction>(raw);
}

std::string_view LANSessionCrypto::describe(SessionError error) {
  switch (error) {
    case SessionError::notArmed: return "LAN session not armed";
    case SessionError::invalidSealedBlob: return "Invalid LAN sealed blob";
    case SessionError::openFailed: return "LAN decrypt failed";
    case SessionError::counterWrapped: return "LAN nonce counter wrapped";
    case SessionError::badEphemeralKey: return "Invalid X25519 key";
    case SessionError::replayed: return "LAN datagram replayed or too old";
    case SessionError::outOfOrder: return "LAN control message replayed or out of order";
  }
  return "LAN decrypt failed";
}

std::string LANSessionCrypto::DeriveError::description() const {
  if (const auto* session = std::get_if<SessionError>(&cause)) return std::string(describe(*session));
  return std::string(crypto::describe(std::get<crypto::CryptoError>(cause)));
}

// --- Handshake building blocks

std::expected<crypto::X25519PrivateKey, crypto::CryptoError> LANSessionCrypto::generateEphemeralPrivateKey() {
  return crypto::X25519PrivateKey::generate();
}

crypto::X25519PublicKey LANSessionCrypto::publicKeyBytes(const crypto::X25519PrivateKey& key) {
  return key.publicKey();
}

Bytes LANSessionCrypto::lanHelloSignPayload(ByteView nonce, std::string_view macEndpointID) {
  return link_seal::concat({asBytes(LinkLabels::lanHello), nonce, asBytes(macEndpointID)});
}

Bytes LANSessionCrypto::lanEphSignPayload(ByteView nonce, std::string_view macEndpointID, ByteView phoneEphPublic) {
  return link_seal::concat({asBytes(LinkLabels::lanEphemeral), nonce, asBytes(macEndpointID), phoneEphPublic});
}

Bytes LANSessionCrypto::lanAcceptSignPayload(ByteView nonce, std::string_view phoneEndpointID,
                                             ByteView phoneEphPublic, ByteView macEphPublic) {
  return link_seal::concat(
      {asBytes(LinkLabels::lanAccept), nonce, asBytes(phoneEndpointID), phoneEphPublic, macEphPublic});
}

Bytes LANSessionCrypto::sessionTranscript(ByteView nonce, std::string_view macEndpointID,
                                          std::string_view phoneEndpointID, ByteView phoneEphPublic,
                                          ByteView macEphPublic) {
  // The zero bytes keep the two identifier texts apart.
  static constexpr std::uint8_t kSeparator[1] = {0};
  return link_seal::concat({asBytes(LinkLabels::lanTranscript), nonce, asBytes(macEndpointID), kSeparator,
                            asBytes(phoneEndpointID), kSeparator, phoneEphPublic, macEphPublic});
}

std::expected<std::shared_ptr<LANSessionCrypto>, LANSessionCrypto::DeriveError> LANSessionCrypto::deriveSession(
    const crypto::X25519PrivateKey& localPrivate, ByteView remotePublicBytes, ByteView transcript,
    std::optional<crypto::KeyedAesGcm::Engine> engine) {
  if (remotePublicBytes.size() != x25519PublicKeyLength) return std::unexpected(DeriveError{SessionError::badEphemeralKey});
  if (engine && !crypto::KeyedAesGcm::engineAvailable(*engine)) {
    return std::unexpected(DeriveError{crypto::CryptoError::internalFailure});
  }
  auto shared = localPrivate.agree(remotePublicBytes);
  if (!shared) return std::unexpected(DeriveError{shared.error()});

  auto schedule = crypto::hkdfSha256(asBytes(LinkLabels::lanSessionSalt), *shared, transcript, kKeyScheduleLength);
  if (!schedule) return std::unexpected(DeriveError{schedule.error()});
  auto laneSecret = crypto::hkdfSha256(asBytes(LinkLabels::lanFileLaneSalt), *shared, transcript, 32);
  if (!laneSecret) return std::unexpected(DeriveError{laneSecret.error()});

  Keys keys;
  const ByteView bytes = schedule->view();
  for (std::size_t i = 0; i < 4; ++i) keys.directionKeys[i] = crypto::SecretBytes::copyOf(bytes.subspan(32 * i, 32));
  std::copy_n(bytes.begin() + 128, link_seal::kSaltSize, keys.salt.begin());
  keys.fileLaneSecret = std::move(*laneSecret);
  return std::shared_ptr<LANSessionCrypto>(new LANSessionCrypto(std::move(keys), engine));
}

LANSessionCrypto::LANSessionCrypto(Keys keys, std::optional<crypto::KeyedAesGcm::Engine> engine)
    : keys_{LinkDirectionKey(std::move(keys.directionKeys[0]), engine),
            LinkDirectionKey(std::move(keys.directionKeys[1]), engine),
            LinkDirectionKey(std::move(keys.directionKeys[2]), engine),
            LinkDirectionKey(std::move(keys.directionKeys[3]), engine)},
      salt_(keys.salt), fileLaneSecret_(std::move(keys.fileLaneSecret)) {}

// --- Sealing and opening

std::expected<std::uint64_t, SessionError> LANSessionCrypto::reserveSendCounter(Direction direction) {
  // Only the counter's own value matters, so relaxed order is enough: each successful swap
  // hands out a value no other call gets. The last value stays put, so every later seal fails.
  std::atomic<std::uint64_t>& counter = sendCounters_[index(direction)];
  std::uint64_t next = counter.load(std::memory_order_relaxed);
  do {
    if (next == kLastCounter) return std::unexpected(SessionError::counterWrapped);
  } while (!counter.compare_exchange_weak(next, next + 1, std::memory_order_relaxed));
  return next;
}

std::expected<void, SessionError> LANSessionCrypto::sealInto(Direction direction, ByteView plaintext,
                                                             std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + sealOverhead) return std::unexpected(SessionError::invalidSealedBlob);
  // A reserved counter stays used whatever happens next: a nonce is never offered twice.
  auto counter = reserveSendCounter(direction);
  if (!counter) return std::unexpected(counter.error());
  const auto raw = static_cast<std::uint8_t>(direction);
  if (!keys_[index(direction)].sealInto(salt_, raw, *counter, plaintext, out)) {
    return std::unexpected(SessionError::invalidSealedBlob);
  }
  return {};
}

std::expected<void, SessionError> LANSessionCrypto::sealInto(Direction direction, ByteView head, ByteView tail,
                                                             std::span<std::uint8_t> out) {
  if (out.size() != head.size() + tail.size() + sealOverhead) return std::unexpected(SessionError::invalidSealedBlob);
  auto counter = reserveSendCounter(direction);
  if (!counter) return std::unexpected(counter.error());
  const auto raw = static_cast<std::uint8_t>(direction);
  if (!keys_[index(direction)].sealInto(salt_, raw, *counter, head, tail, out)) {
    return std::unexpected(SessionError::invalidSealedBlob);
  }
  return {};
}

std::expected<Bytes, SessionError> LANSessionCrypto::seal(Direction direction, ByteView plaintext) {
  Bytes out(plaintext.size() + sealOverhead);
  if (auto sealed = sealInto(direction, plaintext, out); !sealed) return std::unexpected(sealed.error());
  return out;
}

std::expected<void, SessionError> LANSessionCrypto::openInto(Direction direction, ByteView blob,
                                                             std::span<std::uint8_t> out) {
  if (blob.size() < sealOverhead || out.size() != blob.size() - sealOverhead) {
    return std::unexpected(SessionError::invalidSealedBlob);
  }
  const std::uint64_t counter = link_seal::counterOf(blob);
  const bool tcp = isTCP(direction);
  const SessionError refusal = tcp ? SessionError::outOfOrder : SessionError::replayed;
  {
    std::lock_guard lock(mutex_);
    const bool acceptable = tcp ? tcpExpected_[index(direction)] == counter
                                : udpWindows_[index(direction) - 2].check(counter);
    if (!acceptable) return std::unexpected(refusal);
  }
  const auto raw = static_cast<std::uint8_t>(direction);
  if (!keys_[index(direction)].openInto(raw, blob, out)) {
    crypto::wipe(out);
    return std::unexpected(SessionError::openFailed);
  }
  bool committed = false;
  {
    std::lock_guard lock(mutex_);
    if (tcp) {
      std::uint64_t& expected = tcpExpected_[index(direction)];
      committed = expected == counter;
      if (committed) ++expected;
    } else {
      committed = udpWindows_[index(direction) - 2].commit(counter);
    }
  }
  // Another open of the same counter got there first; this copy is a replay.
  if (!committed) {
    crypto::wipe(out);
    return std::unexpected(refusal);
  }
  return {};
}

std::expected<Bytes, SessionError> LANSessionCrypto::unseal(Direction direction, ByteView blob) {
  if (blob.size() < sealOverhead) return std::unexpected(SessionError::invalidSealedBlob);
  Bytes out(blob.size() - sealOverhead);
  if (auto opened = openInto(direction, blob, out); !opened) return std::unexpected(opened.error());
  return out;
}

std::expected<Bytes, SessionError> LANSessionCrypto::sealTCPBody(Direction direction, ByteView plaintext) {
  Bytes body(plaintext.size() + tcpBodyOverhead);
  body[0] = sealedTCPMarker;
  if (auto sealed = sealInto(direction, plaintext, std::span(body).subspan(1)); !sealed) {
    return std::unexpected(sealed.error());
  }
  return body;
}

std::expected<Bytes, SessionError> LANSessionCrypto::openTCPBody(Direction direction, ByteView body) {
  if (body.size() < 2 || body[0] != sealedTCPMarker) return std::unexpected(SessionError::invalidSealedBlob);
  return unseal(direction, body.subspan(1));
}

std::expected<std::shared_ptr<LANFileLaneCrypto>, LANFileLaneError> LANSessionCrypto::makeFileLaneCrypto(
    ByteView token) const {
  return LANFileLaneCrypto::make(fileLaneSecret_, token);
}

// --- Inspection

std::uint64_t LANSessionCrypto::sendCounter(Direction direction) const {
  return sendCounters_[index(direction)].load(std::memory_order_relaxed);
}

std::uint64_t LANSessionCrypto::expectedCounter(Direction direction) const {
  if (!isTCP(direction)) return 0;
  std::lock_guard lock(mutex_);
  return tcpExpected_[index(direction)];
}

ReplayWindow LANSessionCrypto::replayWindow(Direction direction) const {
  if (isTCP(direction)) return {};
  std::lock_guard lock(mutex_);
  return udpWindows_[index(direction) - 2];
}

void LANSessionCrypto::setSendCounterForTesting(Direction direction, std::uint64_t next) {
  sendCounters_[index(direction)].store(next, std::memory_order_relaxed);
}

}  // namespace tavrel
