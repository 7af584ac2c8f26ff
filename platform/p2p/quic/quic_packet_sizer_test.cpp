#include "platform/p2p/quic/quic_packet_sizer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <optional>

namespace tavrel::quic {
namespace {

TEST(QuicPacketSizer, OnlyRoutesBeyondAnEthernetMtuAreShapedAndTheCeilingIsWhatTheRouteCarries) {
  struct Case {
    std::optional<std::size_t> routeMtu;
    bool ipv6;
    bool relayed;
    bool shaping;
    std::size_t ceiling;
  };
  const Case cases[] = {
      {std::nullopt, false, false, false, 1452},  // unknown: as ngtcp2 goes
      {1280, false, false, false, 1252},          // a small tunnel: ngtcp2 may not probe past it
      {1280, true, false, false, 1232},           // IPv6's least MTU
      {1500, false, false, false, 1452},          // Ethernet stays as it was
      {1500, true, false, false, 1452},
      {9000, false, false, true, 8972},           // a jumbo LAN
      {9000, true, false, true, 8952},
      {65536, false, false, true, 65507},         // loopback, within IP's length field
      {65536, true, false, true, 65487},
      {65536, false, true, false, 1452},          // through a relay: never shaped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "route " << c.routeMtu.value_or(0) << (c.ipv6 ? " v6" : " v4")
                                    << (c.relayed ? " relayed" : ""));
    const auto sizer = QuicPacketSizer::forRoute(c.routeMtu, c.ipv6, c.relayed);
    EXPECT_EQ(sizer.shaping(), c.shaping);
    EXPECT_EQ(sizer.ceiling(), c.ceiling);
    EXPECT_EQ(sizer.packetSize(), QuicPacketSizer::kMinimum);
    EXPECT_EQ(sizer.wantedProbe(), c.shaping ? std::optional(c.ceiling) : std::nullopt);
  }
}

TEST(QuicPacketSizer, PacketsGrowOnlyToWhatAnAnsweredProbeCarried) {
  // The route's size arrives: ordinary packets take it, nothing more is tried.
  auto sizer = QuicPacketSizer::forRoute(9000, false, false);
  sizer.probeSent(8972);
  EXPECT_FALSE(sizer.wantedProbe());
  EXPECT_EQ(sizer.packetSize(), QuicPacketSizer::kMinimum) << "not before the answer";
  sizer.probeAnswered(true);
  EXPECT_EQ(sizer.packetSize(), 8972u);
  EXPECT_FALSE(sizer.wantedProbe());

  // Lost: Ethernet's size next; lost too, 1,200 bytes for good.
  auto blackHole = QuicPacketSizer::forRoute(65536, false, false);
  blackHole.probeSent(65507);
  blackHole.probeAnswered(false);
  EXPECT_EQ(blackHole.wantedProbe(), std::optional<std::size_t>(1452));
  blackHole.probeSent(1452);
  blackHole.probeAnswered(false);
  EXPECT_FALSE(blackHole.wantedProbe());
  EXPECT_EQ(blackHole.packetSize(), QuicPacketSizer::kMinimum);

  // A probe that came out smaller than wanted proves its own size; the wanted one is tried again.
  auto partial = QuicPacketSizer::forRoute(9000, false, false);
  partial.probeSent(5000);
  partial.probeAnswered(true);
  EXPECT_EQ(partial.packetSize(), 5000u);
  EXPECT_EQ(partial.wantedProbe(), std::optional<std::size_t>(8972));

  // A probe that cannot be judged is sent again.
  auto abandoned = QuicPacketSizer::forRoute(9000, false, false);
  abandoned.probeSent(8972);
  abandoned.probeAbandoned();
  EXPECT_EQ(abandoned.wantedProbe(), std::optional<std::size_t>(8972));
}

TEST(QuicPacketSizer, GrownPacketsThatStopArrivingGoBackToTheSmallestAndAreProbedAfresh) {
  auto sizer = QuicPacketSizer::forRoute(65536, false, false);
  EXPECT_FALSE(sizer.blackHoled()) << "packets at 1,200 bytes have nowhere to go back to";
  sizer.probeSent(65507);
  sizer.probeAnswered(true);
  ASSERT_EQ(sizer.packetSize(), 65507u);

  ASSERT_TRUE(sizer.blackHoled());
  EXPECT_EQ(sizer.packetSize(), QuicPacketSizer::kMinimum);
  EXPECT_EQ(sizer.wantedProbe(), std::optional<std::size_t>(65507)) << "a path that only stalled grows again";
  // A path that shrank to Ethernet's size loses the large probe and keeps the next.
  sizer.probeSent(65507);
  sizer.probeAnswered(false);
  sizer.probeSent(1452);
  sizer.probeAnswered(true);
  EXPECT_EQ(sizer.packetSize(), 1452u);
  EXPECT_FALSE(sizer.wantedProbe());

  // ngtcp2's own discovery is left to itself.
  auto ethernet = QuicPacketSizer::forRoute(1500, false, false);
  EXPECT_FALSE(ethernet.blackHoled());
}

TEST(QuicPacketSizer, AConnectionThatMovesStartsSmallAgainWithinItsCeiling) {
  auto sizer = QuicPacketSizer::forRoute(9000, false, false);
  sizer.probeSent(8972);
  sizer.probeAnswered(true);

  // To a path whose route carries more than the connection's ceiling: up to the ceiling.
  sizer.pathChanged(65536, false, false);
  EXPECT_EQ(sizer.packetSize(), QuicPacketSizer::kMinimum);
  EXPECT_EQ(sizer.wantedProbe(), std::optional<std::size_t>(8972));

  // To an Ethernet path: Ethernet's size is probed.
  sizer.pathChanged(1500, false, false);
  EXPECT_EQ(sizer.wantedProbe(), std::optional<std::size_t>(1452));
  sizer.probeSent(1452);
  sizer.probeAnswered(true);
  EXPECT_EQ(sizer.packetSize(), 1452u);

  // Through a relay: 1,200 bytes, nothing probed.
  sizer.pathChanged(65536, false, true);
  EXPECT_EQ(sizer.packetSize(), QuicPacketSizer::kMinimum);
  EXPECT_FALSE(sizer.wantedProbe());

  // ngtcp2's discovery follows a connection that was never shaped.
  auto plain = QuicPacketSizer::forRoute(1500, false, false);
  plain.pathChanged(65536, false, false);
  EXPECT_FALSE(plain.shaping());
  EXPECT_FALSE(plain.wantedProbe());
}

TEST(QuicPacketSizer, TheRouteMtuComesFromTheKernel) {
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_port = htons(9);
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto mtu = routeMtu(reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback);
  ASSERT_TRUE(mtu.has_value());
  EXPECT_GE(*mtu, 1280u);  // loopback's own MTU: 65,536 unless the machine changed it
}

}  // namespace
}  // namespace tavrel::quic
