#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "host/session/client_session_handlers_fixture.h"
#include "host/session/testing/session_bench.h"
#include "tests/support/log_capture.h"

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

using ClientSessionMediaTest = ClientSessionHandlersTest;

// A wish stated as "no" is served as surely as a "yes"; only an unstated one is not.
TEST_F(ClientSessionMediaTest, AStatedNoIsServedAndAnUnstatedWishIsNot) {
  struct Case {
    const char* name;
    std::optional<bool> wish;
  };
  for (const Case& c : {Case{"unstated", std::nullopt}, Case{"no", false}, Case{"yes", true}}) {
    SCOPED_TRACE(c.name);
    TestPhone phone = TestPhone::make();
    trust(phone);
    LogCapture log;
    const HostClientID id = helloedLANClient();
    ClientCapabilities caps = phone.answer(helloTo(id));
    caps.muteAsk = c.wish;
    caps.prefersCurtain = c.wish;
    lanMessage(id, msg::ClientCaps{caps});
    lanMessage(id, msg::LanSessionAck{}, true);
    udpReady(id);
    const std::string said = c.wish ? (*c.wish ? " ask=1" : " ask=0") : "";
    const std::size_t served = c.wish ? 1u : 0u;
    EXPECT_EQ(log.count("mute from caps peer=" + id.shortID() + said), served);
    EXPECT_EQ(log.count("curtain from caps peer=" + id.shortID() + said), served);
    lanRemoved(id);
  }
}

// The media-path problem shown to the user goes only with the last client whose path is blocked.
TEST_F(ClientSessionMediaTest, RemovalClearsTheMediaProblemWithTheLastBlockedClient) {
  const HostClientID a = bench.addLANClient();
  const HostClientID b = bench.addLANClient();
  const HostClientID unblocked = bench.addLANClient();
  for (const HostClientID id : {a, b}) lan().callbacks().onMediaPathBlocked(id, std::string("no route"));
  run();
  const std::optional<std::string> problem("no route");
  lanRemoved(unblocked);
  EXPECT_EQ(service().mediaPathProblem.get(), problem);
  lanRemoved(a);
  EXPECT_EQ(service().mediaPathProblem.get(), problem) << "another client is still blocked";
  lanRemoved(b);
  EXPECT_EQ(service().mediaPathProblem.get(), std::nullopt);
}

// The routes other threads read agree with what each client's object holds, and a LAN client
// counts as cleared only once its session is armed.
TEST_P(ClientSessionLifeTest, TheRoutesOtherThreadsReadFollowAuthorisationAndRemoval) {
  const HostClientID id = reported();
  const HostClientID other = reported();
  const bool p2p = GetParam() == PeerTransport::p2p;
  const auto agreeWithTheObjects = [&](const char* when) {
    SCOPED_TRACE(when);
    std::set<HostClientID> authorized;
    bench.onMain([&] {
      for (const auto& [client, session] : service().clientSessions()) {
        EXPECT_EQ(service().peerTransportLookup(client), session->transport());
        if (session->isAuthorized()) authorized.insert(client);
      }
      const auto listed = service().authorizedClients();
      EXPECT_EQ(std::set<HostClientID>(listed.begin(), listed.end()), authorized);
      EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    });
    EXPECT_EQ(service().peerAuthorizedLookup(), authorized);
  };
  agreeWithTheObjects("reported");
  EXPECT_FALSE(service().isPeerCleared(id));
  EXPECT_EQ(service().isP2PClient(id), p2p);

  bench.authorize(id);
  agreeWithTheObjects("authorised");
  EXPECT_EQ(service().peerAuthorizedLookup(), std::set<HostClientID>{id});
  EXPECT_EQ(service().isPeerCleared(id), p2p) << "a LAN client waits for its arming";
  bench.neighbours.lan->armed.insert(id);
  EXPECT_TRUE(service().isPeerCleared(id));

  bench.authorize(other);
  bench.onMain([&] { service().setPeerAuthorized(id, false); });
  agreeWithTheObjects("the first deauthorised");
  EXPECT_EQ(service().peerAuthorizedLookup(), std::set<HostClientID>{other});
  EXPECT_FALSE(service().isPeerCleared(id));
  EXPECT_EQ(service().peerTransportLookup(id), GetParam()) << "still carried";

  bench.authorize(id);
  bench.onMain([&] { service().removeClient(id); });
  bench.scheduler.runUntilIdle();
  agreeWithTheObjects("the first removed");
  EXPECT_EQ(service().peerTransportLookup(id), std::nullopt);
  EXPECT_FALSE(service().isPeerCleared(id));
  EXPECT_FALSE(service().isP2PClient(id));
  EXPECT_EQ(service().peerTransportLookup(other), GetParam());
  EXPECT_EQ(service().peerAuthorizedLookup(), std::set<HostClientID>{other});
}

TEST_P(ClientSessionLifeTest, ReadsAndUnsettingOfAnUnknownClientMakeNoObject) {
  reported();
  const HostClientID unknown{Uuid::random()};
  bench.onMain([&] {
    EXPECT_FALSE(service().isPeerAuthorized(unknown));
    EXPECT_EQ(service().clientTransport(unknown), std::nullopt);
    service().setPeerAuthorized(unknown, false);
    service().setPeerTransport(unknown, std::nullopt);
    service().clearLANHandshake(unknown);
    EXPECT_EQ(service().findClientSession(unknown), nullptr);
    EXPECT_EQ(service().clientSessions().size(), 1u);
  });
  EXPECT_EQ(service().peerTransportLookup(unknown), std::nullopt);
  EXPECT_FALSE(service().peerAuthorizedLookup().contains(unknown));
  EXPECT_FALSE(service().isPeerCleared(unknown));
}

INSTANTIATE_TEST_SUITE_P(BothTransports, ClientSessionLifeTest,
                         ::testing::Values(PeerTransport::lan, PeerTransport::p2p),
                         [](const auto& info) { return std::string(HostSessionService::rawValue(info.param)); });

}  // namespace
}  // namespace tavrel::testing
