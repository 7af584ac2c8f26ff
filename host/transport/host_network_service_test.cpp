#include "host/transport/host_network_service_fixture.h"

namespace tavrel {
namespace {

using testing::HostNetworkServiceFixture;

class HostNetworkServiceTest : public HostNetworkServiceFixture {};

TEST_F(HostNetworkServiceTest, StartListensAndAdvertises) {
  startService();
  EXPECT_NE(service->listenerPort(), 0);
  ASSERT_TRUE(pumpUntil([&] { return advertiser->published().has_value(); }));
  EXPECT_EQ(advertiser->published()->port, service->listenerPort());
  EXPECT_EQ(advertiser->published()->name, "Test Host");
}

}  // namespace
}  // namespace tavrel
