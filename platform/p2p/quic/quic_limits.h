#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel::quic {

// What one endpoint allows each peer. Every per-peer resource has a bound here.
struct QuicLimits {
  double idleTimeoutSeconds = 30.0;
  double handshakeTimeoutSeconds = 10.0;
  std::size_t maxConnections = 256;
  // Connections still in their handshake from one source address.
  std::size_t maxHandshakesPerSource = 8;
  // Accepted connections waiting for acceptNext().
  std::size_t maxPendingAccepts = 64;
  // Streams the peer may have open towards us at once (QUIC stream credit).
  std::uint64_t maxIncomingBidiStreams = 16;
  std::uint64_t maxIncomingUniStreams = 256;
  // Receive windows: bytes the peer may send ahead of what we read.
  std::uint64_t streamWindowBytes = 8u << 20;
  std::uint64_t connectionWindowBytes = 32u << 20;
  // Datagrams queued on each side.
  std::size_t datagramQueueBytes = 1u << 20;
  // Largest DATAGRAM frame we take; 0: we take none.
  std::uint64_t maxDatagramFrameBytes = 65535;
  // 1-RTT packets sealed and opened under keys expanded once (ipsec-mb) where the processor
  // has AES-NI; off, every packet goes through GnuTLS as ngtcp2's helper does it.
  bool cachedPacketKeys = true;
  // A connection that fell back to the relay from a lost direct path tries it again this long after.
  double directComebackSeconds = 30.0;
  bool operator==(const QuicLimits&) const = default;
};

}  // namespace tavrel::quic
