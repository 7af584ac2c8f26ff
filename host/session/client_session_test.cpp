#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "host/session/testing/session_bench.h"

namespace tavrel::testing {
namespace {

using PeerTransport = HostSessionService::PeerTransport;

class ClientSessionLifeTest : public ::testing::TestWithParam<PeerTransport> {
 protected:
  void SetUp() override { bench.make(); }
  HostSessionService& service() { return *bench.service; }
  HostClientID reported() { return GetParam() == PeerTransport::lan ? bench.addLANClient() : bench.addP2PClient(); }

  SessionBench bench;
};

TEST_P(ClientSessionLifeTest, TheTransportsReportMakesTheObjectFoundByItsIdentifier) {
  const HostClientID id = reported();
  const HostClientID other = reported();
  bench.onMain([&] {
    ASSERT_NE(service().findClientSession(id), nullptr);
    EXPECT_EQ(service().findClientSession(id)->id(), id);
    EXPECT_EQ(&service().clientSession(id), service().findClientSession(id)) << "one object per client";
    EXPECT_NE(service().findClientSession(other), service().findClientSession(id));
    EXPECT_EQ(service().clientSessions().size(), 2u);
    // Nothing is known of the client until it says it.
    EXPECT_EQ(service().clientPhoneEndpointID(id), std::nullopt);
    EXPECT_EQ(service().clientDisplayName(id), std::nullopt);
  });
  const HostClientID unknown{Uuid::random()};
  EXPECT_EQ(bench.readOnMain([&] { return service().findClientSession(unknown); }), nullptr);
}

TEST_P(ClientSessionLifeTest, RemovalDestroysTheObjectAndLeavesNothingKeyedByTheClient) {
  const HostClientID id = reported();
  const HostClientID stays = reported();
  bench.authorize(id);
  bench.onMain([&] {
    ClientSession& session = service().clientSession(id);
    session.setPhoneEndpointID("phone-a");
    session.setDisplayName("Pocket");
    session.setDeviceKind(ClientDeviceKind::iPad);
    session.setFeatures(ClientFeatures::displays);
    session.setConnectedAt(12.5);
    session.setLogMark(7);
  });
  bench.onMain([&] { service().removeClient(id); });
  bench.scheduler.runUntilIdle();

  bench.onMain([&] {
    EXPECT_EQ(service().findClientSession(id), nullptr);
    EXPECT_FALSE(service().clientSessions().contains(id));
    EXPECT_FALSE(service().clients->contains(id));
    EXPECT_FALSE(service().isPeerAuthorized(id));
    EXPECT_EQ(service().clientPhoneEndpointID(id), std::nullopt);
    EXPECT_EQ(service().clientDisplayName(id), std::nullopt);
    ASSERT_NE(service().findClientSession(stays), nullptr) << "another client is left alone";
  });
  EXPECT_EQ(service().peerTransportLookup(id), std::nullopt);
  EXPECT_EQ(service().pipelineLookup(id), nullptr);
  EXPECT_FALSE(service().peerAuthorizedLookup().contains(id));
  EXPECT_TRUE(service().retiredClientIDs->contains(id));
  // A late report of the retired client makes no object again.
  if (GetParam() == PeerTransport::lan) {
    bench.neighbours.lan->callbacks().onClientAdded(id);
  } else {
    bench.neighbours.p2p->callbacks().onClientAdded(id);
  }
  bench.scheduler.runUntilIdle();
  EXPECT_EQ(bench.readOnMain([&] { return service().findClientSession(id); }), nullptr);
}

TEST_P(ClientSessionLifeTest, TheLockedLookupsAreReadableFromAnotherThread) {
  const HostClientID id = reported();
  bench.authorize(id);
  std::optional<PeerTransport> transport;
  bool authorized = false;
  bool p2p = false;
  std::thread reader([&] {
    transport = service().peerTransportLookup(id);
    authorized = service().peerAuthorizedLookup().contains(id);
    p2p = service().isP2PClient(id);
  });
  reader.join();
  EXPECT_EQ(transport, GetParam());
  EXPECT_TRUE(authorized);
  EXPECT_EQ(p2p, GetParam() == PeerTransport::p2p);
}

INSTANTIATE_TEST_SUITE_P(BothTransports, ClientSessionLifeTest,
                         ::testing::Values(PeerTransport::lan, PeerTransport::p2p),
                         [](const auto& info) { return std::string(HostSessionService::rawValue(info.param)); });

}  // namespace
}  // namespace tavrel::testing
