#include <gtest/gtest.h>

#include "host/transport/connection_wrapping_network_fixture.h"
#include "host/transport/host_p2p_transport_fixture.h"

namespace tavrel {
namespace {

// Path lists set by the test, in place of the simulated connection's own.
struct ScriptedPaths {
  std::mutex lock;
  std::vector<P2PPathInfo> paths;
  std::size_t datagramSpace = 1'048'576;
};

class ScriptedConnection final : public P2PConnection {
 public:
  ScriptedConnection(std::shared_ptr<P2PConnection> inner, std::shared_ptr<ScriptedPaths> script)
      : inner_(std::move(inner)), script_(std::move(script)) {}
  const std::string& remoteID() const override { return inner_->remoteID(); }
  const Bytes& alpn() const override { return inner_->alpn(); }
  void close(std::uint64_t code, ByteView reason) override { inner_->close(code, reason); }
  Task<std::optional<P2PCloseReason>> closed() override { return inner_->closed(); }
  std::optional<P2PCloseReason> closeReason() const override { return inner_->closeReason(); }
  Task<P2PResult<P2PStreamPair>> acceptBi() override { return inner_->acceptBi(); }
  Task<P2PResult<std::shared_ptr<P2PRecvStream>>> acceptUni() override { return inner_->acceptUni(); }
  Task<P2PResult<P2PStreamPair>> openBi() override { return inner_->openBi(); }
  Task<P2PResult<std::shared_ptr<P2PSendStream>>> openUni() override { return inner_->openUni(); }
  Task<P2PResult<ByteBuffer>> readDatagram() override { return inner_->readDatagram(); }
  P2PResult<void> sendDatagram(ByteBuffer datagram) override { return inner_->sendDatagram(std::move(datagram)); }
  std::optional<std::size_t> maxDatagramSize() const override { return inner_->maxDatagramSize(); }
  std::size_t datagramSendBufferSpace() const override {
    std::lock_guard guard(script_->lock);
    return script_->datagramSpace;
  }
  P2PConnectionTotals totals() const override { return inner_->totals(); }
  std::vector<P2PPathInfo> paths() const override {
    std::lock_guard guard(script_->lock);
    return script_->paths;
  }

 private:
  std::shared_ptr<P2PConnection> inner_;
  std::shared_ptr<ScriptedPaths> script_;
};

P2PPathInfo path(std::string id, bool relay, std::uint64_t rttMs, std::uint64_t cwnd, std::string address = "") {
  P2PPathInfo info;
  info.id = std::move(id);
  info.isSelected = true;
  info.isRelay = relay;
  info.isIP = !relay;
  info.remoteAddress = relay ? "https://relay-use.tavrel.invalid/" : address;
  info.rttMs = rttMs;
  info.stats.rttMs = rttMs;
  info.stats.cwnd = cwnd;
  return info;
}

class HostP2PStatsTest : public testing::HostP2PTransportTest {
 protected:
  void SetUp() override {
    HostP2PTransportTest::SetUp();
    makeTransport(std::make_shared<testing::ConnectionWrappingNetwork>(
        net->machine("mac"), [script = script](std::shared_ptr<P2PConnection> connection) -> std::shared_ptr<P2PConnection> {
          return std::make_shared<ScriptedConnection>(std::move(connection), script);
        }));
    startAndBind();
  }

  void setPaths(std::vector<P2PPathInfo> paths) {
    std::lock_guard guard(script->lock);
    script->paths = std::move(paths);
  }

  // A phone whose media is allowed as soon as its control stream opened; the time it opened.
  double admit(std::uint8_t seed) {
    phone = dial(seed, false);
    phone.control = run(phone.connection->openBi()).value().value();
    auto hello = ByteBuffer(TavrelBinaryCodec::encodeWithLengthPrefix(TavrelMessage(msg::Ping{})));
    EXPECT_TRUE(run(phone.control.send->writeAll(hello)).value().has_value());
    const double openedAt = scheduler.now();
    EXPECT_EQ(added.size(), 1u);
    if (!added.empty()) transport->publishMediaRoute(added.back());
    return openedAt;
  }

  std::shared_ptr<ScriptedPaths> script = std::make_shared<ScriptedPaths>();
  Phone phone;
};

using Scope = TavrelP2PConstants::DirectPathScope;
using Family = TavrelP2PConstants::DirectPathFamily;

TEST_F(HostP2PStatsTest, FirstSampleReportedAtOnceOnlyOnAFastDirectPath) {
  struct Case {
    std::string name;
    P2PPathInfo path;
    bool atOnce;
  };
  const std::vector<Case> cases = {
      {"fast direct", path("d", false, 20, 100'000, "192.168.1.20:5000"), true},
      {"relay", path("r", true, 20, 100'000), false},
      {"slow direct", path("d", false, 60, 1'000'000, "192.168.1.20:5000"), false},
      {"below 20 Mbit/s", path("d", false, 20, 40'000, "192.168.1.20:5000"), false},
      {"no window", path("d", false, 20, 0, "192.168.1.20:5000"), false},
  };
  std::uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    added.clear();
    linkStats.clear();
    setPaths({c.path});
    const double openedAt = admit(seed++);
    scheduler.advance(openedAt + 0.3 - scheduler.now());
    ASSERT_EQ(linkStats.size(), c.atOnce ? 1u : 0u);
    if (c.atOnce) {
      const LinkStats& stats = linkStats[0].second;
      EXPECT_EQ(stats.lossFraction, 0.0);
      EXPECT_EQ(stats.rttMs, 20.0);
      EXPECT_EQ(stats.capacityBps, 40'000'000.0);
      EXPECT_FALSE(stats.isRelay);
      EXPECT_NEAR(stats.windowSeconds, 0.25, 0.02);
    }
    // The held-back sample comes 0.75 s later; the reported one's successor a second later.
    scheduler.advance(openedAt + 1.1 - scheduler.now());
    EXPECT_EQ(linkStats.size(), 1u);
    scheduler.advance(1.0);
    EXPECT_EQ(linkStats.size(), 2u);
    transport->drop(added.back(), "done");
    scheduler.advance(0.1);
  }
}

TEST_F(HostP2PStatsTest, LossPathSwitchesAndTheSessionSummary) {
  P2PPathInfo relay = path("r", true, 80, 50'000);
  setPaths({relay});
  const double openedAt = admit(1);
  const HostClientID client = added.at(0);
  scheduler.advance(openedAt + 1.1 - scheduler.now());  // held back, then reported at 1.0
  ASSERT_EQ(linkStats.size(), 1u);
  EXPECT_TRUE(linkStats[0].second.isRelay);
  EXPECT_EQ(pathKinds, (std::vector<std::pair<HostClientID, HostP2PTransport::RemotePathKind>>{{client, {true}}}));
  EXPECT_EQ(logs.count("p2p path switch relay=1 rtt=80ms"), 1u);

  // 5 of 100 datagrams lost on the same path in the next window.
  relay.stats.txDatagrams = 100;
  relay.stats.lostPackets = 5;
  relay.stats.txBytes = 125'000;
  setPaths({relay});
  scheduler.advance(1.0);
  ASSERT_EQ(linkStats.size(), 2u);
  EXPECT_DOUBLE_EQ(linkStats[1].second.lossFraction, 0.05);
  EXPECT_NEAR(linkStats[1].second.windowSeconds, 1.0, 1e-6);
  EXPECT_EQ(logs.count("p2p path 1s rtt=80ms cwnd=48KB win=5000kbps tx=1000kbps lost=5/100 cong=0 dgq=0B"), 1u);

  // The direct path is found: a switch, counted, with no loss for its first window.
  P2PPathInfo direct = path("d", false, 20, 100'000, "192.168.1.20:5000");
  direct.stats.txDatagrams = 10;
  direct.stats.lostPackets = 9;
  setPaths({relay, direct});
  {
    std::lock_guard guard(script->lock);
    script->paths[0].isSelected = false;
  }
  scheduler.advance(1.0);
  ASSERT_EQ(linkStats.size(), 3u);
  EXPECT_EQ(linkStats[2].second.lossFraction, 0.0);
  EXPECT_FALSE(linkStats[2].second.isRelay);
  ASSERT_EQ(pathKinds.size(), 2u);
  EXPECT_EQ(pathKinds[1].second, (HostP2PTransport::RemotePathKind{false, Scope::lan, Family::v4}));
  scheduler.advance(2.0);
  EXPECT_EQ(pathKinds.size(), 2u) << "an unchanged kind is told once";

  transport->drop(client, "done");
  scheduler.advance(0.1);
  ASSERT_EQ(summaries.size(), 1u);
  const auto& summary = summaries[0].second;
  EXPECT_TRUE(summary.everDirect);
  EXPECT_EQ(summary.scope, Scope::lan);
  EXPECT_EQ(summary.family, Family::v4);
  ASSERT_TRUE(summary.timeToDirect);
  EXPECT_NEAR(*summary.timeToDirect, 3.0, 0.05);
  EXPECT_NEAR(summary.relaySeconds, 2.0, 0.05);
  EXPECT_NEAR(summary.directSeconds, 3.0, 0.05);
  EXPECT_EQ(summary.pathSwitches, 1);
  EXPECT_EQ(logs.count("p2p session direct=1 scope=lan fam=v4 ttd=3.0s direct=3s relay=2s switches=1 conns=1/1 direct"), 1u);
}

TEST_F(HostP2PStatsTest, NoStatisticsBeforeMediaIsAllowedAndNoSummaryWithoutThem) {
  setPaths({path("d", false, 20, 100'000, "192.168.1.20:5000")});
  Phone quiet = dial(1);
  scheduler.advance(5.0);
  EXPECT_TRUE(linkStats.empty());
  EXPECT_TRUE(pathKinds.empty());
  transport->drop(added.at(0), "done");
  scheduler.advance(0.1);
  EXPECT_TRUE(summaries.empty());
  EXPECT_EQ(logs.count("p2p session"), 0u);
  // The endpoint's tally counts the connection.
  const auto tally = transport->queue().sync([this] { return transport->holepunchTally(); });
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->opened, 1u);
}

}  // namespace
}  // namespace tavrel
