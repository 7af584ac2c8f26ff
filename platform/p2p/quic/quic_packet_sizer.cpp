#include "platform/p2p/quic/quic_packet_sizer.h"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace tavrel::quic {
namespace {

constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
// The largest UDP payload an IP packet holds (its 16-bit length field).
constexpr std::size_t kLargestIpPacket = 65535;
// Routes of an Ethernet MTU or less stay with ngtcp2's discovery.
constexpr std::size_t kEthernetMtu = 1500;

}  // namespace

QuicPacketSizer QuicPacketSizer::forRoute(std::optional<std::size_t> routeMtu, bool ipv6, bool relayed) {
  QuicPacketSizer sizer;
  const std::size_t headers = (ipv6 ? kIpv6Header : kIpv4Header) + kUdpHeader;
  if (!routeMtu || *routeMtu <= headers + kMinimum) {
    // Unknown or below what QUIC needs anyway: as ngtcp2 would go.
    sizer.ceiling_ = kEthernet;
    return sizer;
  }
  const std::size_t byRoute = std::min(*routeMtu, kLargestIpPacket) - headers;
  if (relayed || *routeMtu <= kEthernetMtu) {
    sizer.ceiling_ = std::min(byRoute, kEthernet);
    return sizer;
  }
  sizer.shaping_ = true;
  sizer.ceiling_ = byRoute;
  sizer.candidates_[sizer.candidateCount_++] = byRoute;
  sizer.candidates_[sizer.candidateCount_++] = kEthernet;
  return sizer;
}

std::optional<std::size_t> QuicPacketSizer::wantedProbe() const {
  if (!shaping_ || probeOut_ || nextCandidate_ >= candidateCount_) return std::nullopt;
  return candidates_[nextCandidate_];
}

void QuicPacketSizer::probeSent(std::size_t size) { probeOut_ = size; }

void QuicPacketSizer::probeAnswered(bool carried) {
  if (!probeOut_) return;
  const std::size_t size = *std::exchange(probeOut_, std::nullopt);
  if (!carried) {
    ++nextCandidate_;
    return;
  }
  packetSize_ = std::max(packetSize_, size);
  // The largest size left was carried: nothing above it is tried. A packet that came out
  // smaller proved only its own size.
  if (nextCandidate_ < candidateCount_ && size >= candidates_[nextCandidate_]) nextCandidate_ = candidateCount_;
}

void QuicPacketSizer::probeAbandoned() { probeOut_.reset(); }

bool QuicPacketSizer::blackHoled() {
  if (!shaping_ || packetSize_ <= kMinimum) return false;
  packetSize_ = kMinimum;
  probeOut_.reset();
  nextCandidate_ = 0;
  return true;
}

void QuicPacketSizer::pathChanged(std::optional<std::size_t> routeMtu, bool ipv6, bool relayed) {
  if (!shaping_) return;  // ngtcp2's discovery follows its paths itself
  packetSize_ = kMinimum;
  probeOut_.reset();
  candidateCount_ = 0;
  nextCandidate_ = 0;
  if (relayed) return;
  // What the new route carries (Ethernet's size when unknown), then Ethernet's.
  const std::size_t best = forRoute(routeMtu, ipv6, false).ceiling_;
  for (std::size_t size : {std::min(best, ceiling_), std::min(kEthernet, ceiling_)}) {
    if (size > kMinimum && (candidateCount_ == 0 || size < candidates_[candidateCount_ - 1])) {
      candidates_[candidateCount_++] = size;
    }
  }
}

std::optional<std::size_t> routeMtu(const sockaddr* remote, socklen_t length) {
  const bool ipv6 = remote->sa_family == AF_INET6;
  if (!ipv6 && remote->sa_family != AF_INET) return std::nullopt;
  const int fd = ::socket(remote->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::size_t> mtu;
  if (::connect(fd, remote, length) == 0) {
    int value = 0;
    socklen_t size = sizeof value;
    const int got = ipv6 ? ::getsockopt(fd, IPPROTO_IPV6, IPV6_MTU, &value, &size)
                         : ::getsockopt(fd, IPPROTO_IP, IP_MTU, &value, &size);
    if (got == 0 && value > 0) mtu = static_cast<std::size_t>(value);
  }
  ::close(fd);
  return mtu;
}

}  // namespace tavrel::quic
