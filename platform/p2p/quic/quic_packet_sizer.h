#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <optional>

namespace tavrel::quic {

// The size of one connection's packets. ngtcp2's own path MTU discovery tries no size above
// 1,452 bytes, so on a path whose route carries more (loopback: 65,536; a jumbo LAN: 9,000)
// every per-packet cost would be paid per 1.4 kB. There the connection builds its packets
// itself: 1,200 bytes until a full packet of the route's size was acknowledged without a loss
// in between (a probe, as path MTU discovery makes them), that size after. A lost probe tries
// 1,452 bytes next, then keeps 1,200. Any other path (relayed, or a route of an Ethernet MTU
// or less) stays with ngtcp2's discovery, capped by what the route carries.
class QuicPacketSizer {
 public:
  // The smallest datagram every QUIC path carries, and the largest ngtcp2 discovers.
  static constexpr std::size_t kMinimum = 1200;
  static constexpr std::size_t kEthernet = 1452;

  // `routeMtu`: the IP packet size the route to the peer carries (nullopt: unknown).
  static QuicPacketSizer forRoute(std::optional<std::size_t> routeMtu, bool ipv6, bool relayed);

  // Whether this connection sizes its packets itself (else ngtcp2's discovery does).
  bool shaping() const { return shaping_; }
  // The largest UDP payload the connection may ever send: ngtcp2's ceiling.
  std::size_t ceiling() const { return ceiling_; }
  // What ordinary packets may take now.
  std::size_t packetSize() const { return packetSize_; }
  // The size the next full packet should try, while no probe is out and one is left to try.
  std::optional<std::size_t> wantedProbe() const;

  // A full packet of `size` (what wantedProbe() said) left.
  void probeSent(std::size_t size);
  // The probe out was acknowledged with no loss beside it (`carried`), or was lost.
  void probeAnswered(bool carried);
  // The probe out can no longer be judged (its stream went away): the same size is tried again.
  void probeAbandoned();
  // Nothing has been acknowledged for several probe timeouts in a row while packets were
  // larger than 1,200 bytes: the path may have shrunk beneath them, and every retransmission
  // would be lost with them. Packets go back to 1,200 bytes and the sizes are probed afresh
  // (a path that only stalled grows again; one that shrank costs its two probes). False when
  // packets were at 1,200 bytes already.
  bool blackHoled();
  bool probeOut() const { return probeOut_.has_value(); }

  // The connection moved to another path: its packets start again from 1,200 bytes, within
  // this sizer's ceiling (ngtcp2's is fixed for the connection's life).
  void pathChanged(std::optional<std::size_t> routeMtu, bool ipv6, bool relayed);

 private:
  bool shaping_ = false;
  std::size_t ceiling_ = kEthernet;
  std::size_t packetSize_ = kMinimum;
  std::optional<std::size_t> probeOut_;
  // Sizes left to try, largest first (at most two).
  std::size_t candidates_[2] = {0, 0};
  std::size_t candidateCount_ = 0;
  std::size_t nextCandidate_ = 0;
};

// The MTU the kernel's route to `remote` has (asked through a connected socket), or nullopt.
std::optional<std::size_t> routeMtu(const sockaddr* remote, socklen_t length);

}  // namespace tavrel::quic
