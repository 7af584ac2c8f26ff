#include "core/protocol/tavrel_network_parameters.h"

#include <gtest/gtest.h>

#include "core/protocol/tavrel_constants.h"
#include "tests/support/posix_loopback.h"

namespace tavrel {
namespace {

TEST(TavrelNetworkParameters, ControlFileLaneAndMediaSettings) {
  const SocketTuning control{true, true, 5, 5, 3, SocketServiceClass::signaling};
  const SocketTuning lane{true, true, 5, 5, 3, SocketServiceClass::background};
  for (bool isDial : {false, true}) {
    const auto tcp = TavrelNetworkParameters::tcp(TavrelConstants::lanHandshakeTimeout, isDial);
    EXPECT_EQ(tcp.transport, NetworkParameters::Transport::tcp);
    EXPECT_EQ(tcp.tuning, control);
    EXPECT_EQ(tcp.connectionTimeout, 10.0);
    EXPECT_FALSE(tcp.includePeerToPeer);
    EXPECT_FALSE(tcp.usesTLS);

    const auto fileLane = TavrelNetworkParameters::fileLane(isDial);
    EXPECT_EQ(fileLane.tuning, lane);
    EXPECT_EQ(fileLane.connectionTimeout, 5.0);
    EXPECT_FALSE(fileLane.includePeerToPeer);
  }
  const auto udp = TavrelNetworkParameters::udp();
  EXPECT_EQ(udp.transport, NetworkParameters::Transport::udp);
  EXPECT_EQ(udp.tuning.serviceClass, SocketServiceClass::interactiveVideo);
  EXPECT_FALSE(udp.tuning.keepAlive);
  EXPECT_EQ(udp.connectionTimeout, std::nullopt);
}

TEST(TavrelNetworkParameters, ConnectionTimeoutIsRoundedToWholeSecondsHalvesAwayFromZero) {
  const std::pair<double, double> cases[] = {{9.4, 9.0}, {9.5, 10.0}, {2.5, 3.0}, {0.4, 0.0}, {25.0, 25.0}};
  for (auto [given, whole] : cases) {
    EXPECT_EQ(TavrelNetworkParameters::tcp(given, true).connectionTimeout, whole) << given;
  }
}

TEST(TavrelNetworkParameters, ControlSettingsHoldOnARealLoopbackConnection) {
  testing::LoopbackTcpPair pair;
  const auto parameters = TavrelNetworkParameters::tcp(10.0, false);
  ASSERT_TRUE(applySocketTuning(pair.receiver.get(), parameters.tuning));
  EXPECT_EQ(readSocketTuning(pair.receiver.get()), parameters.tuning);
}

TEST(TavrelNetworkParameters, TcpParametersCarryEveryOptionToThePlatformSockets) {
  const auto control = tcpParameters(TavrelNetworkParameters::tcp(10.0, true));
  EXPECT_TRUE(control.noDelay);
  EXPECT_TRUE(control.keepalive);
  EXPECT_EQ(control.keepaliveIdleSeconds, 5);
  EXPECT_EQ(control.keepaliveIntervalSeconds, 5);
  EXPECT_EQ(control.keepaliveCount, 3);
  EXPECT_EQ(control.connectionTimeoutSeconds, 10.0);
  EXPECT_EQ(control.trafficClass, TrafficClass::signaling);

  const auto lane = tcpParameters(TavrelNetworkParameters::fileLane(false));
  EXPECT_EQ(lane.connectionTimeoutSeconds, 5.0);
  EXPECT_EQ(lane.trafficClass, TrafficClass::background);

  // Settings without a timeout must not inherit the platform's default limit.
  NetworkParameters untimed = TavrelNetworkParameters::tcp(10.0, true);
  untimed.connectionTimeout.reset();
  EXPECT_EQ(tcpParameters(untimed).connectionTimeoutSeconds, 0.0);

  const std::pair<SocketServiceClass, TrafficClass> classes[] = {
      {SocketServiceClass::bestEffort, TrafficClass::bestEffort},
      {SocketServiceClass::signaling, TrafficClass::signaling},
      {SocketServiceClass::interactiveVideo, TrafficClass::interactiveVideo},
      {SocketServiceClass::background, TrafficClass::background}};
  for (auto [serviceClass, trafficClass] : classes) {
    NetworkParameters parameters;
    parameters.tuning.serviceClass = serviceClass;
    EXPECT_EQ(tcpParameters(parameters).trafficClass, trafficClass) << static_cast<int>(serviceClass);
    EXPECT_EQ(udpParameters(parameters).trafficClass, trafficClass) << static_cast<int>(serviceClass);
    // Both layers mark a class with the same code point (the TOS byte holds DSCP << 2).
    EXPECT_EQ(static_cast<int>(trafficClass), dscpOf(serviceClass) << 2) << static_cast<int>(serviceClass);
  }
  EXPECT_EQ(udpParameters(TavrelNetworkParameters::udp()).trafficClass, TrafficClass::interactiveVideo);
}

}  // namespace
}  // namespace tavrel
