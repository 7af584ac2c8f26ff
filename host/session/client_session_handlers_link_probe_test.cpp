#include <cmath>
#include <limits>

#include "core/protocol/tavrel_constants.h"
#include "host/session/client_session_handlers_fixture.h"

namespace tavrel::testing {
namespace {

class LinkProbeTest : public ClientSessionHandlersTest {
 protected:
  HostClientID p2pClient() {
    const HostClientID id = bench.addP2PClient();
    bench.authorize(id);
    return id;
  }
  void probe(HostClientID id, bool enabled, bool onP2P = false) {
    if (onP2P) {
      p2pMessage(id, msg::SetLinkProbe{enabled});
    } else {
      lanMessage(id, msg::SetLinkProbe{enabled}, true);
    }
  }
  std::vector<msg::LinkProbe> probesOnP2P(HostClientID id) {
    std::vector<msg::LinkProbe> out;
    for (const auto& sent : p2p().sent)
      if (const auto* m = sent.message.getIf<msg::LinkProbe>(); m && sent.client == id) out.push_back(*m);
    return out;
  }
  void tick() { bench.scheduler.advance(TavrelConstants::linkProbeInterval * 1.01); }

  TestPhone phone = TestPhone::make();
  LogCapture log;
};

TEST_F(LinkProbeTest, EveryTargetGetsTheSameSequenceAndMillisecondsOnEachTick) {
  const HostClientID lanID = armedLANClient(phone);
  const HostClientID p2pID = p2pClient();
  probe(lanID, true);
  probe(p2pID, true, true);
  EXPECT_TRUE(sessions->isLinkProbeRunning());
  for (int i = 0; i < 3; ++i) tick();

  const auto onLAN = sentOnLAN<msg::LinkProbe>(lanID);
  const auto onP2P = probesOnP2P(p2pID);
  ASSERT_GE(onLAN.size(), 3u);
  ASSERT_EQ(onLAN.size(), onP2P.size());
  for (std::size_t i = 0; i < onLAN.size(); ++i) {
    EXPECT_EQ(onLAN[i], onP2P[i]);
    if (i > 0) {
      EXPECT_EQ(onLAN[i].sequence, onLAN[i - 1].sequence + 1);
    }
  }
  EXPECT_EQ(log.matching("linkProbe on (peers=2)").size(), 1u);
}

TEST_F(LinkProbeTest, ClientsThatAreNotClearedAreIgnoredWithoutALine) {
  const HostClientID unauthorised = bench.addP2PClient();
  probe(unauthorised, true, true);
  const HostClientID unarmed = helloedLANClient();
  bench.authorize(unarmed);
  probe(unarmed, true);
  EXPECT_FALSE(clientHas(service(), unauthorised, &ClientSession::isLinkProbing));
  EXPECT_FALSE(clientHas(service(), unarmed, &ClientSession::isLinkProbing));
  EXPECT_FALSE(sessions->isLinkProbeRunning());
  EXPECT_TRUE(log.matching("linkProbe").empty());
}

TEST_F(LinkProbeTest, MembershipIsASetAndEveryRequestIsLogged) {
  const HostClientID id = p2pClient();
  probe(id, false, true);
  probe(id, true, true);
  probe(id, true, true);
  EXPECT_TRUE(clientHas(service(), id, &ClientSession::isLinkProbing));
  EXPECT_EQ(log.matching("linkProbe off (peers=0)").size(), 1u);
  EXPECT_EQ(log.matching("linkProbe on (peers=1)").size(), 2u);
}

TEST_F(LinkProbeTest, ARestartedProbeContinuesTheSequenceAfterOneInterval) {
  const HostClientID id = p2pClient();
  probe(id, true, true);
  for (int i = 0; i < 4; ++i) tick();
  probe(id, false, true);
  EXPECT_FALSE(sessions->isLinkProbeRunning());
  const auto before = probesOnP2P(id);
  ASSERT_FALSE(before.empty());
  bench.scheduler.advance(1.0);
  EXPECT_EQ(probesOnP2P(id).size(), before.size());

  probe(id, true, true);
  bench.scheduler.advance(TavrelConstants::linkProbeInterval * 0.9);
  EXPECT_EQ(probesOnP2P(id).size(), before.size());
  bench.scheduler.advance(TavrelConstants::linkProbeInterval * 0.2);
  const auto after = probesOnP2P(id);
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.back().sequence, before.back().sequence + 1);
}

TEST_F(LinkProbeTest, TheSequenceWrapsToZero) {
  const HostClientID id = p2pClient();
  bench.onMain([&] { service().linkProbeSequence = std::numeric_limits<std::uint32_t>::max(); });
  probe(id, true, true);
  tick();
  tick();
  const auto probes = probesOnP2P(id);
  ASSERT_GE(probes.size(), 2u);
  EXPECT_EQ(probes[0].sequence, 4'294'967'295u);
  EXPECT_EQ(probes[1].sequence, 0u);
}

TEST_F(LinkProbeTest, MillisecondsAreTheLow32BitsOfTheWholeMilliseconds) {
  struct Case {
    double seconds;
    std::uint32_t millis;
  };
  const double wrap = 4'294'967'296.0 / 1000.0;
  for (const Case& c : {Case{0.0, 0}, Case{1.2349, 1234}, Case{wrap - 0.0005, 4'294'967'295u}, Case{wrap, 0},
                        Case{wrap + 0.0027, 2}}) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(ClientSessionHandlers::linkProbeMessage(7, c.seconds), (msg::LinkProbe{7, c.millis}));
  }
}

TEST_F(LinkProbeTest, RemovingTheLastProbingClientStopsTheTimer) {
  const HostClientID id = p2pClient();
  probe(id, true, true);
  bench.onMain([&] { service().removeClient(id); });
  EXPECT_FALSE(clientHas(service(), id, &ClientSession::isLinkProbing));
  EXPECT_FALSE(sessions->isLinkProbeRunning());
}

}  // namespace
}  // namespace tavrel::testing
