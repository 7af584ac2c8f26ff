#include "host/session/client_message_router.h"
#include "host/session/client_session_handlers_fixture.h"
#include "host/ports/testing/fake_capture_services.h"

namespace tavrel::testing {
namespace {

class BudgetShareTest : public ClientSessionHandlersTest {
 protected:
  void SetUp() override {
    ClientSessionHandlersTest::SetUp();
    client = bench.addP2PClient();
    bench.onMain([&] { own = std::dynamic_pointer_cast<FakeHostClientPipeline>(service().pipeline(client)); });
    ASSERT_TRUE(own);
  }

  std::shared_ptr<FakeHostClientPipeline> addDesk(std::uint16_t number) {
    const HostClientID pipelineID{Uuid::random()};
    auto pipeline = std::make_shared<FakeHostClientPipeline>(pipelineID, bench.neighbours.journal);
    bench.onMain([&] {
      bench.neighbours.capture->openDesks[pipelineID] = HostDesk{client, number, pipelineID, pipeline, {}, {}};
    });
    return pipeline;
  }
  static void stream(FakeHostClientPipeline& pipeline, bool active = true) {
    pipeline.hasVideoRoute = true;
    pipeline.viewerActive = active;
  }
  void report(std::optional<double> capacity) {
    LinkStats stats{0.01, 40.0, capacity, false, 1.0};
    bench.onMain([&] { sessions->shareBitrateBudget(stats, client); });
  }
  void lastUsed(HostClientID pipeline) {
    bench.onMain([&] { service().router().noteLastUsedPipeline(client, pipeline); });
  }
  static std::optional<double> lastCapacity(const FakeHostClientPipeline& pipeline) {
    return pipeline.linkReports.empty() ? std::nullopt : pipeline.linkReports.back().capacityBps;
  }

  HostClientID client;
  std::shared_ptr<FakeHostClientPipeline> own;
  LogCapture log;
};

TEST_F(BudgetShareTest, TheLastUsedStreamTakesADoubleShare) {
  auto desk = addDesk(1);
  stream(*own);
  stream(*desk);
  lastUsed(desk->id);
  report(3'000'000);
  EXPECT_DOUBLE_EQ(*lastCapacity(*own), 1'000'000);
  EXPECT_DOUBLE_EQ(*lastCapacity(*desk), 2'000'000);
  EXPECT_EQ(desk->linkReports.back().rttMs, 40.0);
  EXPECT_EQ(log.matching("budget 3000 kbps shared — desk 0 33%, desk 1 67%").size(), 1u);

  // The same split again is not logged again.
  report(3'000'000);
  EXPECT_EQ(log.matching("budget").size(), 1u);
}

TEST_F(BudgetShareTest, EqualWeightsShareEvenlyAndABackgroundDeskTakesNoShare) {
  auto one = addDesk(1);
  auto two = addDesk(2);
  auto background = addDesk(3);
  stream(*own);
  stream(*one);
  stream(*two);
  stream(*background, false);
  lastUsed(HostClientID{Uuid::random()});  // a pipeline that no longer streams
  report(900'000);
  for (auto* p : {own.get(), one.get(), two.get()}) EXPECT_DOUBLE_EQ(*lastCapacity(*p), 300'000);
  EXPECT_DOUBLE_EQ(*lastCapacity(*background), 900'000);
  const auto lines = log.matching("budget 900 kbps shared");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("33%"), std::string::npos);
  EXPECT_EQ(lines[0].find("desk 3"), std::string::npos);
}

TEST_F(BudgetShareTest, NoSplitPassesTheReportOnAndClearsTheLine) {
  auto desk = addDesk(1);
  stream(*own);
  stream(*desk);
  report(3'000'000);
  ASSERT_EQ(log.matching("budget").size(), 1u);

  struct Case {
    std::optional<double> capacity;
    bool deskStreams;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{0.0, true}, Case{2'000'000, false}}) {
    stream(*desk, c.deskStreams);
    report(c.capacity);
    EXPECT_EQ(lastCapacity(*own), c.capacity);
    EXPECT_EQ(lastCapacity(*desk), c.capacity);
    ASSERT_NE(service().findClientSession(client), nullptr);
    EXPECT_EQ(service().findClientSession(client)->budgetShareLine(), "");
  }
  // Sharing again after a pause is logged again.
  stream(*desk);
  report(3'000'000);
  EXPECT_EQ(log.matching("budget").size(), 2u);
}

}  // namespace
}  // namespace tavrel::testing
