#include "host/transport/p2p_transport_adapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/manual_scheduler.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "host/session/host_session_service.h"
#include "host/ports/testing/neighbour_bench.h"
#include "platform/p2p/sim/sim_net.h"
#include "platform/storage/user_defaults.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

constexpr char kRelay[] = "https://relay-use.tavrel.invalid/";

class P2PTransportAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net->addRelay(kRelay, SimPathSettings{.rttSeconds = 0.05});
    HostP2PTransport::Environment environment;
    environment.queues = &scheduler;
    environment.network = net->machine("mac");
    environment.loadNodeSecret = []() -> std::expected<crypto::SecretBytes, std::string> {
      return crypto::SecretBytes::copyOf(Bytes(32, 0x42));
    };
    environment.relays = [] { return std::vector<RelayEndpoint>{{kRelay, 7842, std::string(64, 'c')}}; };
    environment.loadBoundSockets = [] { return std::vector<std::string>{}; };
    environment.storeBoundSockets = [](const std::vector<std::string>&) {};
    p2p = P2PTransportAdapter::make(std::move(environment));
  }

  void TearDown() override {
    scheduler.post([&] {
      p2p->stop();
      service.reset();
    });
    scheduler.advance(1.0);
    p2p.reset();
    net.reset();
    scheduler.runUntilIdle();
  }

  // Moves virtual time until `done` holds, at most `seconds`.
  bool advanceUntil(const std::function<bool()>& done, double seconds = 10.0) {
    const double end = scheduler.now() + seconds;
    scheduler.runUntilIdle();
    while (!done()) {
      if (scheduler.now() >= end) return false;
      scheduler.advance(0.01);
    }
    return true;
  }

  template <class T>
  T run(Task<T> task) {
    auto slot = std::make_shared<std::optional<T>>();
    std::move(task).start(scheduler, [slot](T value) { slot->emplace(std::move(value)); });
    EXPECT_TRUE(advanceUntil([&] { return slot->has_value(); }));
    return std::move(**slot);
  }

  ManualScheduler scheduler;
  std::unique_ptr<SimNet> net = std::make_unique<SimNet>(scheduler, 5);
  testing::ScopedTavrelHome home;
  UserDefaults defaults;
  testing::NeighbourBench bench;
  std::shared_ptr<P2PTransportAdapter> p2p;
  std::shared_ptr<HostSessionService> service;
};

// The session service on the real peer-to-peer transport: the ticket, the relay's reach and
// the endpoint it reads back through the synchronous hop, then a phone that dials in and
// counts in the endpoint's tally.
TEST_F(P2PTransportAdapterTest, SessionHearsTheTransportAndReadsItsState) {
  scheduler.post([&] {
    service = HostSessionService::make({&scheduler, &defaults, bench.lan, p2p, &bench, &scheduler});
    service->isRunning.set(true);
    p2p->start();
  });
  ASSERT_TRUE(advanceUntil([&] {
    return service && service->p2pTicket.get().has_value() &&
           service->p2pRelayReach.get() == SessionP2PTransport::RelayReach::reached &&
           service->p2pTransportState.get() == ConnectionState::advertising();
  }));
  const auto endpointID = p2p->localEndpointID();
  ASSERT_TRUE(endpointID);
  EXPECT_EQ(service->p2pEndpointShort.get(), endpointID->substr(0, 10));
  EXPECT_EQ(bench.lan->bonjourEndpointID, endpointID);

  P2PBindOptions options;
  options.secretKey = crypto::SecretBytes::copyOf(Bytes(32, 7));
  options.alpns = {"quolm.tavrel/1"};
  auto phone = run(net->machine("phone")->bind(std::move(options))).value();
  auto ticket = P2PTicket::parse(*service->p2pTicket.get());
  ASSERT_TRUE(ticket);
  auto connection = run(phone->connect(*ticket)).value();
  auto control = run(connection->openBi()).value();
  auto hello = ByteBuffer(TavrelBinaryCodec::encodeWithLengthPrefix(TavrelMessage(msg::Ping{})));
  ASSERT_TRUE(run(control.send->writeAll(hello)).has_value());
  // The clients a transport carries.
  const auto carried = [&] {
    std::vector<HostClientID> ids;
    for (const auto& [id, session] : service->clientSessions()) {
      if (session->transport()) ids.push_back(id);
    }
    return ids;
  };
  ASSERT_TRUE(advanceUntil([&] { return carried().size() == 1; }));
  const HostClientID client = carried().front();
  EXPECT_EQ(service->clientTransport(client), HostSessionService::PeerTransport::p2p);
  EXPECT_EQ(p2p->remoteEndpointID(client), phone->id());
  const auto tally = p2p->holepunchTally();
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->opened, 1u);

  scheduler.post([&] { p2p->drop(client, "test over"); });
  ASSERT_TRUE(advanceUntil([&] { return carried().empty(); }));
  EXPECT_FALSE(p2p->remoteEndpointID(client));
}

TEST(P2PTransportAdapterConversion, ValuesCrossTheSeamUnchanged) {
  using Scope = TavrelP2PConstants::DirectPathScope;
  using Family = TavrelP2PConstants::DirectPathFamily;
  const HostP2PTransport::RemoteSessionSummary summary{true, Scope::wan, Family::v6, 1.5, 30, 12, 3};
  EXPECT_EQ(P2PTransportAdapter::convert(summary),
            (SessionP2PTransport::RemoteSessionSummary{true, Scope::wan, Family::v6, 1.5, 30, 12, 3}));
  EXPECT_EQ(P2PTransportAdapter::convert(HostP2PTransport::RemotePathKind{false, Scope::lan, Family::v4}),
            (SessionP2PTransport::RemotePathKind{false, Scope::lan, Family::v4}));
  EXPECT_EQ(P2PTransportAdapter::convert(HostP2PTransport::RelayReach::unreachable),
            SessionP2PTransport::RelayReach::unreachable);
}

}  // namespace
}  // namespace tavrel
