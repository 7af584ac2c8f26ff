#include "host/transport/lan_transport_adapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "host/session/host_session_service.h"
#include "host/ports/testing/neighbour_bench.h"
#include "platform/net/sim/sim_network.h"
#include "platform/net/sim/sim_service_advertiser.h"
#include "platform/storage/user_defaults.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

// The LAN transport on simulated sockets at 127.0.0.1; `advertiser` learns the advertiser it makes.
HostNetworkService::Environment loopbackEnvironment(ManualScheduler& scheduler, SimNetwork& network,
                                                    SimServiceAdvertiser** advertiser = nullptr) {
  HostNetworkService::Environment environment;
  environment.queues = &scheduler;
  environment.sockets = &network.host("127.0.0.1");
  environment.mainActor = &scheduler;
  environment.listenHost = "127.0.0.1";
  environment.localMacName = [] { return std::string("Test Host"); };
  environment.makeAdvertiser = [advertiser](Executor& events) {
    auto made = std::make_unique<SimServiceAdvertiser>(events);
    if (advertiser) *advertiser = made.get();
    return made;
  };
  return environment;
}

// The session service on the real LAN transport: its state callback and the name it
// advertises pass through the adapter.
TEST(LANTransportAdapter, SessionHearsTheTransportAndNamesTheAdvertisement) {
  ManualScheduler scheduler;
  SimNetwork network(scheduler);
  testing::ScopedTavrelHome home;
  UserDefaults defaults;
  ASSERT_TRUE(defaults.setString("quolm.tavrel.hostDisplayName", "Den Mac"));
  SimServiceAdvertiser* advertiser = nullptr;

  auto lan = LANTransportAdapter::make(loopbackEnvironment(scheduler, network, &advertiser));
  testing::NeighbourBench bench;
  std::shared_ptr<HostSessionService> service;
  scheduler.post([&] {
    service = HostSessionService::make({&scheduler, &defaults, lan, bench.p2p, &bench, &scheduler});
    service->isRunning.set(true);
    lan->start();
  });
  ASSERT_TRUE(testing::pumpUntil(scheduler, [&] {
    return advertiser && advertiser->published().has_value() &&
           service->lanTransportState.get() == ConnectionState::advertising();
  }));
  EXPECT_EQ(advertiser->published()->name, "Den Mac");
  EXPECT_EQ(service->statusDetail.get(), "Waiting for a device (Local Bonjour + Remote P2P)…");

  scheduler.post([&] {
    lan->setAdvertisedName("Attic");
    lan->refreshAdvertisement();
  });
  ASSERT_TRUE(testing::pumpUntil(scheduler, [&] { return advertiser->published()->name == "Attic"; }));

  scheduler.post([&] {
    lan->stop();
    service.reset();
  });
  scheduler.runUntilIdle();
  lan.reset();
  scheduler.runUntilIdle();
}

// A grant for a client without an armed session settles with nothing, so the session answers
// port 0 instead of waiting for ever.
TEST(LANTransportAdapter, AFileLaneGrantForAnUnknownClientSettlesEmpty) {
  ManualScheduler scheduler;
  SimNetwork network(scheduler);
  testing::ScopedTavrelHome home;
  auto lan = LANTransportAdapter::make(loopbackEnvironment(scheduler, network));
  std::optional<std::optional<SessionLANTransport::FileLaneTicket>> answer;
  lan->grantFileLane(HostClientID{Uuid::random()}).onSettled(scheduler, [&](auto ticket) { answer = ticket; });
  ASSERT_TRUE(testing::pumpUntil(scheduler, [&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, std::nullopt);
  lan.reset();
  scheduler.runUntilIdle();
}

}  // namespace
}  // namespace tavrel
