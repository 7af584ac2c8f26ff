#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/byte_buffer.h"
#include "core/protocol/lan_session_crypto.h"
#include "core/protocol/tavrel_message.h"
#include "core/protocol/tavrel_protocol_error.h"
#include "core/protocol/tcp_message_framer.h"

namespace tavrel {

// One end of a LAN control connection, without its socket: cuts what arrives into frames,
// opens each by the LAN session phase and decodes it; encodes what leaves, seals it when asked
// and frames it. The host and the reference client each keep one per connection.
//
// Phases: plain until the host has sent its session accept; `handshaking` from then (the keys
// are known, bodies that arrive sealed are opened, plain ones still count on the host's
// side); `armed` once the device has proven it holds the same keys. What each end accepts:
// - the host opens sealed bodies from `handshaking` on and refuses plain ones once armed;
// - the device, once it has keys, opens sealed bodies and accepts a plain body only when it
//   is a lanSessionAccept (the start of a re-key).
//
// Not thread-safe: its connection's queue owns it.
class LANControlChannel {
 public:
  enum class End : std::uint8_t { host, device };
  enum class Phase : std::uint8_t { plain, handshaking, armed };

  struct Received {
    TavrelMessage message;
    bool sealed = false;
  };
  // A body whose type byte this build does not know: skipped, the connection goes on.
  struct Unsupported {
    std::uint8_t typeByte = 0;
  };
  using Inbound = std::variant<Received, Unsupported>;

  LANControlChannel(End end, std::int64_t maxFrameBytes);

  // --- Phases
  void beginHandshake(std::shared_ptr<LANSessionCrypto> keys);
  // From `handshaking` (or `armed` again); false from `plain`, where there are no keys.
  bool arm();
  // Back to plain; the keys are forgotten.
  void wipe();
  Phase phase() const { return phase_; }
  const std::shared_ptr<LANSessionCrypto>& keys() const { return keys_; }

  // --- Inbound
  // The frame bodies completed by a read (slices of it where whole). A framing error ends
  // the connection.
  std::expected<std::vector<ByteBuffer>, TavrelProtocolError> frames(const ByteBuffer& read);
  // One body opened by the current phase and decoded. The error is the reason text the
  // connection ends with ("Protocol error: ...").
  std::expected<Inbound, std::string> openInbound(const ByteBuffer& body) const;

  // --- Outbound
  // The length-prefixed frame of `message`, sealed straight behind its length word and marker
  // when `sealed` (which needs keys). A seal fails only when the keys are used up.
  std::expected<Bytes, LANSessionCrypto::SessionError> frame(const TavrelMessage& message, bool sealed) const;
  // Sealed whenever keys are held: what both ends send but for the accept itself.
  std::expected<Bytes, LANSessionCrypto::SessionError> frame(const TavrelMessage& message) const {
    return frame(message, keys_ != nullptr);
  }

  static bool looksSealed(ByteView body) {
    return body.size() > LANSessionCrypto::sealOverhead && body[0] == LANSessionCrypto::sealedTCPMarker;
  }

 private:
  LANSessionCrypto::Direction sendDirection() const {
    return end_ == End::host ? LANSessionCrypto::Direction::tcpS2C : LANSessionCrypto::Direction::tcpC2S;
  }
  LANSessionCrypto::Direction receiveDirection() const {
    return end_ == End::host ? LANSessionCrypto::Direction::tcpC2S : LANSessionCrypto::Direction::tcpS2C;
  }

  const End end_;
  TCPMessageFramer framer_;
  Phase phase_ = Phase::plain;
  std::shared_ptr<LANSessionCrypto> keys_;
};

}  // namespace tavrel
