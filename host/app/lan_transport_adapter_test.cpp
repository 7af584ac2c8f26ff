#include "host/transport/lan_transport_adapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/random.h"
#include "core/protocol/node_key.h"

#include "host/session/client_session_handlers.h"
#include "host/session/connection_detail_lines.h"
#include "host/session/host_session_service.h"
#include "host/session/trusted_phone_store.h"
#include "host/ports/testing/neighbour_bench.h"
#include "platform/net/sim/sim_network.h"
#include "platform/net/sim/sim_service_advertiser.h"
#include "platform/storage/user_defaults.h"
#include "tools/tavrel-client/tavrel_client.h"
#include "tests/support/log_capture.h"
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

// The session service with the real client session layer on the LAN transport, at 127.0.0.1 of
// a simulated network, with one paired phone that dials it through the reference client.
struct LoopbackHost {
  struct Phone {
    std::shared_ptr<TavrelClient> client;
    std::shared_ptr<bool> greeted = std::make_shared<bool>(false);
    std::shared_ptr<bool> armed = std::make_shared<bool>(false);
  };

  LoopbackHost() {
    lan = LANTransportAdapter::make(loopbackEnvironment(scheduler, network));
    bench.realHandlers = ClientSessionHandlers::make();
    scheduler.post([this] {
      service = HostSessionService::make({&scheduler, &defaults, lan, bench.p2p, &bench, &scheduler});
      service->hostingHooks.machineFingerprint = [] { return std::optional<std::string>(std::string(64, 'f')); };
      service->trustedPhones().allow(phoneKey.endpointID(), "Pocket", std::nullopt);
      service->isRunning.set(true);
      lan->start();
    });
    listening = testing::pumpUntil(scheduler, [this] { return lan->service().listenerPort() != 0; });
    queue = scheduler.makeQueue("phone");
  }

  ~LoopbackHost() {
    scheduler.post([this] {
      lan->stop();
      service.reset();
    });
    scheduler.runUntilIdle();
    lan.reset();
    queue.reset();
    scheduler.runUntilIdle();
  }

  // A dial of the paired phone; `arming` answers lanHello and arms the LAN session.
  Phone dial(bool arming) {
    Phone phone;
    phone.client = TavrelClient::make(*queue, network.host("127.0.0.1"), phoneKey);
    phone.client->setAnswersLANHello(arming);
    TavrelClient::Callbacks callbacks;
    callbacks.onMessage = [greeted = phone.greeted](const TavrelMessage& message, bool) {
      if (message.is<msg::LanHello>()) *greeted = true;
    };
    callbacks.onLANPhaseChange = [armed = phone.armed](TavrelClient::LANPhase phase) {
      if (phase == TavrelClient::LANPhase::armed) *armed = true;
    };
    phone.client->setCallbacks(std::move(callbacks));
    phone.client->connect(NetEndpoint{"127.0.0.1", lan->service().listenerPort()});
    return phone;
  }

  // Greeted, and armed on both ends when `arming`.
  bool settled(const Phone& phone, bool arming) {
    return *phone.greeted && (!arming || (*phone.armed && !lan->service().armedClientIDs().empty()));
  }

  ManualScheduler scheduler;
  SimNetwork network{scheduler};
  testing::ScopedTavrelHome home;
  UserDefaults defaults;
  std::shared_ptr<LANTransportAdapter> lan;
  testing::NeighbourBench bench;
  std::shared_ptr<HostSessionService> service;
  const NodeKey phoneKey = *NodeKey::fromSecret(*crypto::randomSecret(32));
  std::unique_ptr<SerialExecutor> queue;
  bool listening = false;
};

// A phone that dials again as its last connection closes must not hang in the handshake: the
// new connection is admitted, given a pipeline and sent its lanHello. Every order of the close
// and the new dial reaching the host within a few network latencies is tried, on virtual time,
// with a leaving connection that never armed and with one that armed its LAN session (whose
// removal gives up an authorised client).
TEST(LANTransportAdapter, EveryConnectionGetsItsHelloWhileTheLastOneLeaves) {
  for (const bool arming : {false, true}) {
    SCOPED_TRACE(arming ? "the leaving connection armed" : "the leaving connection never armed");
    LoopbackHost host;
    ASSERT_TRUE(host.listening);
    auto previous = host.dial(arming);
    ASSERT_TRUE(advanceUntil(host.scheduler, [&] { return host.settled(previous, arming); }, 5.0));
    int hung = 0;
    for (int cycle = 0; cycle < 48; ++cycle) {
      // The old connection closes from 4 steps before to 7 steps after the new dial.
      const int lead = cycle % 12 - 4;
      LoopbackHost::Phone next;
      for (int step = -4; step <= 7; ++step) {
        if (step == lead) previous.client->close();
        if (step == 0) next = host.dial(arming);
        host.scheduler.runUntilIdle();
        host.scheduler.advance(0.000125);
      }
      if (!advanceUntil(host.scheduler, [&] { return host.settled(next, arming); }, 5.0)) ++hung;
      previous = next;
    }
    EXPECT_EQ(hung, 0) << "connections that never got their lanHello";
    previous.client->close();
  }
}

// A paired phone that reconnects over and over costs the log its handshake's and pipeline's
// own lines per connection and, for the rest its connections write as they come and go, a
// budget shared by all of them.
TEST(LANTransportAdapter, AReconnectingPhoneCostsABoundedNumberOfLines) {
  LoopbackHost host;
  ASSERT_TRUE(host.listening);
  constexpr int kConnections = 20;
  testing::LogCapture log;
  for (int i = 0; i < kConnections; ++i) {
    auto phone = host.dial(true);
    ASSERT_TRUE(advanceUntil(host.scheduler, [&] { return host.settled(phone, true); }, 5.0));
    phone.client->close();
    ASSERT_TRUE(advanceUntil(host.scheduler, [&] { return host.service->clients->empty(); }, 5.0));
  }
  const char* const ownLines[] = {" accept (peers=",     " pipeline attached (clients=",
                                  " lanHello sent",      " capture warm start — Local session still arming",
                                  " lanSessionAccept sent — crypto handshaking",
                                  " LAN session armed after sealed ack",         " drop — Connection closed",
                                  " pipeline removed (clients="};
  for (const char* line : ownLines) EXPECT_EQ(log.count(line), kConnections) << line;
  // The transport's "LAN session armed" besides the session's line that begins the same.
  EXPECT_EQ(log.count(" LAN session armed"), 2 * kConnections);
  const std::size_t perConnection = std::size(ownLines) + 1;
  EXPECT_LE(log.lines().size(), perConnection * kConnections + ConnectionDetailLines::linesPerWindow + 1);
}

}  // namespace
}  // namespace tavrel
