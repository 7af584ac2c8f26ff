#pragma once

#include <expected>
#include <memory>

#include "base/byte_buffer.h"
#include "core/protocol/lan_session_crypto.h"

namespace tavrel {

// Both ends of one LAN session, derived in one process from fresh ephemeral keys over the
// same transcript, as the host and a device derive them after the handshake. For tests and
// benchmarks that need an armed session without running the handshake over the wire.
struct LANSessionPair {
  std::shared_ptr<LANSessionCrypto> host;
  std::shared_ptr<LANSessionCrypto> device;
  Bytes macEphPublic;  // what the host's lanSessionAccept carries
};

std::expected<LANSessionPair, LANSessionCrypto::DeriveError> makeLANSessionPair();

}  // namespace tavrel
