#include "host/transport/lan_transport_adapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/random.h"
#include "core/protocol/node_key.h"

#include "host/session/client_session_handlers.h"
#include "host/session/host_session_service.h"
#include "host/ports/testing/neighbour_bench.h"
#include "platform/net/sim/sim_network.h"
#include "platform/net/sim/sim_service_advertiser.h"
#include "platform/storage/user_defaults.h"
#include "tools/tavrel-client/tavrel_client.h"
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

// Moves virtual time in steps of a quarter of the network's latency until `done`, for at most
// `seconds`; true when it came.
bool advanceUntil(ManualScheduler& scheduler, const std::function<bool()>& done, double seconds) {
  for (double waited = 0; waited < seconds; waited += 0.000125) {
    scheduler.runUntilIdle();
    if (done()) return true;
    scheduler.advance(0.000125);
  }
  scheduler.runUntilIdle();
  return done();
}

// A phone that dials again as its last connection closes must not hang in the handshake: the
// new connection is admitted, given a pipeline and sent its lanHello. Every order of the close
// and the new dial reaching the host within a few network latencies is tried, on virtual time.
TEST(LANTransportAdapter, EveryConnectionGetsItsHelloWhileTheLastOneLeaves) {
  ManualScheduler scheduler;
  SimNetwork network(scheduler);
  testing::ScopedTavrelHome home;
  UserDefaults defaults;
  auto lan = LANTransportAdapter::make(loopbackEnvironment(scheduler, network));
  testing::NeighbourBench bench;
  bench.realHandlers = ClientSessionHandlers::make();
  std::shared_ptr<HostSessionService> service;
  scheduler.post([&] {
    service = HostSessionService::make({&scheduler, &defaults, lan, bench.p2p, &bench, &scheduler});
    service->hostingHooks.machineFingerprint = [] { return std::optional<std::string>(std::string(64, 'f')); };
    service->isRunning.set(true);
    lan->start();
  });
  ASSERT_TRUE(testing::pumpUntil(scheduler, [&] { return lan->service().listenerPort() != 0; }));
  const NetEndpoint host{"127.0.0.1", lan->service().listenerPort()};
  auto queue = scheduler.makeQueue("phone");

  struct Phone {
    std::shared_ptr<TavrelClient> client;
    std::shared_ptr<bool> greeted = std::make_shared<bool>(false);
  };
  const auto dial = [&] {
    Phone phone;
    phone.client = TavrelClient::make(*queue, network.host("127.0.0.1"), *NodeKey::fromSecret(*crypto::randomSecret(32)));
    phone.client->setAnswersLANHello(false);
    TavrelClient::Callbacks callbacks;
    callbacks.onMessage = [greeted = phone.greeted](const TavrelMessage& message, bool) {
      if (message.is<msg::LanHello>()) *greeted = true;
    };
    phone.client->setCallbacks(std::move(callbacks));
    phone.client->connect(host);
    return phone;
  };

  Phone previous = dial();
  ASSERT_TRUE(advanceUntil(scheduler, [&] { return *previous.greeted; }, 5.0));
  int hung = 0;
  for (int cycle = 0; cycle < 48; ++cycle) {
    // The old connection closes from 4 steps before to 7 steps after the new dial.
    const int lead = cycle % 12 - 4;
    Phone next;
    for (int step = -4; step <= 7; ++step) {
      if (step == lead) previous.client->close();
      if (step == 0) next = dial();
      scheduler.runUntilIdle();
      scheduler.advance(0.000125);
    }
    if (!advanceUntil(scheduler, [&] { return *next.greeted; }, 5.0)) ++hung;
    previous = next;
  }
  EXPECT_EQ(hung, 0) << "connections that never got their lanHello";

  previous.client->close();
  scheduler.post([&] {
    lan->stop();
    service.reset();
  });
  scheduler.runUntilIdle();
  lan.reset();
  queue.reset();
  scheduler.runUntilIdle();
}

}  // namespace
}  // namespace tavrel
