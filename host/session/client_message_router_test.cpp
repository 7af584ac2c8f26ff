#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host/session/client_message_router.h"
#include "host/session/host_session_service.h"
#include "host/session/testing/session_bench.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

class ClientMessageRouterTest : public ::testing::Test {
 protected:
  ClientMessageRouterTest() {
    bench.make();
    id = bench.addLANClient();
    bench.authorize(id);
    bench.neighbours.lan->armed.insert(id);
  }
  std::vector<std::string> entries(const std::string& prefix) const {
    return bench.neighbours.journal->matching(prefix + " " + id.shortID());
  }

  testing::SessionBench bench;
  HostClientID id;
};

TEST_F(ClientMessageRouterTest, BadNumbersAreDroppedWithOneLinePerClientPerMinute) {
  testing::LogCapture log;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string line = "TavrelMac:client=" + id.shortID() + " dropped pointerEvent — non-finite or out-of-range";
  bench.service->routeMessage(msg::PointerEvent{PointerPhase::move, nan, 0}, id);
  for (int i = 0; i < 3; ++i) bench.service->routeMessage(msg::PointerEvent{PointerPhase::move, 1'000'001, 0}, id);
  bench.scheduler.advance(30);
  bench.service->routeMessage(msg::PointerEvent{PointerPhase::move, 0, -1'000'001}, id);
  ASSERT_EQ(log.matching(line).size(), 1u);
  EXPECT_NE(log.matching(line)[0].find("(1 since last line)"), std::string::npos);
  bench.scheduler.advance(30);
  bench.service->routeMessage(msg::PointerEvent{PointerPhase::move, nan, 0}, id);
  ASSERT_EQ(log.matching(line).size(), 2u);
  EXPECT_NE(log.matching(line)[1].find("(5 since last line)"), std::string::npos);
  bench.scheduler.runUntilIdle();
  EXPECT_TRUE(entries("input.handleInput").empty());

  // A desk wrapper around a bad number falls to the number check, not to the desk routing.
  bench.service->routeMessage(msg::DeskScoped::wrap(0, msg::ScrollEvent{.deltaX = nan}), id);
  EXPECT_FALSE(log.contains("not one desk's"));

  // The entry goes with the client.
  EXPECT_TRUE(bench.service->router().outOfRangeLog().hasEntry(id));
  bench.onMain([&] { bench.service->removeClient(id); });
  EXPECT_FALSE(bench.service->router().outOfRangeLog().hasEntry(id));
}

TEST_F(ClientMessageRouterTest, ThirteenViewportReportsKeepTwelveWithOneDrain) {
  auto& pipeline = *bench.neighbours.pipelines.at(id);
  for (int i = 0; i < 13; ++i) {
    bench.service->routeMessage(msg::ViewportState{.captureOriginX = static_cast<double>(i)}, id);
  }
  {
    std::lock_guard lock(pipeline.viewportLock);
    ASSERT_EQ(pipeline.pendingViewportSamples.size(), 12u);
    EXPECT_EQ(pipeline.pendingViewportSamples.front().origin.x, 1.0);
  }
  const auto shed = pipeline.viewportShedCounter.drain();
  EXPECT_EQ(shed.count, 1);
  EXPECT_EQ(shed.peak, 12);
  bench.scheduler.runUntilIdle();
  EXPECT_EQ(pipeline.drains, 1);
  EXPECT_EQ(pipeline.drained.size(), 12u);
}

TEST_F(ClientMessageRouterTest, FileChunksKeepTheirOrderBetweenOfferAndEnd) {
  const Uuid transfer = Uuid::random();
  bench.service->routeMessage(msg::FileOffer{.transferID = transfer, .fileName = "../../etc/passwd"}, id);
  for (std::uint64_t offset : {0, 10, 20}) {
    bench.service->routeMessage(msg::FileChunk{transfer, offset, Bytes(10, 1)}, id);
  }
  bench.service->routeMessage(msg::FileEnd{transfer, Bytes(32, 0)}, id);
  bench.scheduler.runUntilIdle();
  const auto drop = bench.neighbours.journal->matching("fileDrop.");
  const std::vector<std::string> expected = {
      "fileDrop.handleOffer " + id.shortID() + " passwd lan", "fileDrop.handleChunk " + id.shortID() + " 0",
      "fileDrop.handleChunk " + id.shortID() + " 10", "fileDrop.handleChunk " + id.shortID() + " 20",
      "fileDrop.handleEnd " + id.shortID()};
  EXPECT_EQ(drop, expected);
}

TEST_F(ClientMessageRouterTest, ChunksTheFileDropTakesNeverWaitForTheMainActor) {
  bench.neighbours.fileDrop->takesChunks = true;
  const Uuid transfer = Uuid::random();
  const auto other = bench.addLANClient();  // connected, never authorized
  for (std::uint64_t offset : {0, 10}) {
    // A lane gives its messages up (moved, bytes and all); the control connection lends them.
    bench.service->router().route(TavrelMessage(msg::FileChunk{transfer, offset, Bytes(10, 1)}), id);
    const TavrelMessage lent = msg::FileChunk{transfer, offset + 20, Bytes(10, 1)};
    bench.service->routeMessage(lent, id);
    EXPECT_EQ(lent.getIf<msg::FileChunk>()->bytes.size(), 10u);
    bench.service->router().route(TavrelMessage(msg::FileChunk{transfer, offset, Bytes(10, 1)}), other);
  }
  const auto taken = bench.neighbours.journal->matching("fileDrop.takeChunk");
  const std::string me = id.shortID();
  EXPECT_EQ(taken, (std::vector<std::string>{"fileDrop.takeChunk " + me + " 0 10", "fileDrop.takeChunk " + me + " 20 10",
                                             "fileDrop.takeChunk " + me + " 10 10",
                                             "fileDrop.takeChunk " + me + " 30 10"}));
  // Nothing waits for the main actor: the stranger's chunks are dropped at the unarmed door.
  EXPECT_EQ(bench.service->router().queued(id), (std::pair<std::size_t, std::size_t>{0, 0}));
  EXPECT_EQ(bench.service->router().queued(other), (std::pair<std::size_t, std::size_t>{0, 0}));
  bench.scheduler.runUntilIdle();
  EXPECT_TRUE(bench.neighbours.journal->matching("fileDrop.handleChunk").empty());
}

// A lane's chunk keeps its bytes where they were opened when the file-drop service takes it;
// one it does not take (or of a client not cleared) goes the main actor's way as a message.
TEST_F(ClientMessageRouterTest, LaneChunksAreTakenAsTheyAreOrGoTheMainActorsWay) {
  const Uuid transfer = Uuid::random();
  const auto other = bench.addLANClient();  // connected, never authorized
  bench.neighbours.fileDrop->takesChunks = true;
  bench.service->router().route(SharedFileChunk{transfer, 0, ByteBuffer(Bytes(10, 1))}, id);
  bench.service->router().route(SharedFileChunk{transfer, 0, ByteBuffer(Bytes(10, 1))}, other);
  bench.neighbours.fileDrop->takesChunks = false;
  bench.service->router().route(SharedFileChunk{transfer, 10, ByteBuffer(Bytes(10, 1))}, id);
  EXPECT_EQ(bench.neighbours.journal->matching("fileDrop.takeLaneChunk"),
            (std::vector<std::string>{"fileDrop.takeLaneChunk " + id.shortID() + " 0 10"}));
  EXPECT_EQ(bench.service->router().queued(id), (std::pair<std::size_t, std::size_t>{1, 10}));
  // The stranger's is dropped at the unarmed door.
  EXPECT_EQ(bench.service->router().queued(other), (std::pair<std::size_t, std::size_t>{0, 0}));
  bench.scheduler.runUntilIdle();
  EXPECT_EQ(bench.neighbours.journal->matching("fileDrop.handleChunk"),
            (std::vector<std::string>{"fileDrop.handleChunk " + id.shortID() + " 10"}));
}

TEST_F(ClientMessageRouterTest, AClientPastItsQueueCapsIsEndedOnce) {
  struct Case {
    const char* name;
    ClientMessageRouter::Limits limits;
    TavrelMessage message;
  };
  const Case cases[] = {
      {"tasks", {.maxQueuedTasks = 3, .maxQueuedFileBytes = 1 << 20}, msg::RequestKeyframe{}},
      {"file bytes", {.maxQueuedTasks = 100, .maxQueuedFileBytes = 25}, msg::FileChunk{Uuid::random(), 0, Bytes(10, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SessionBench local;
    local.make();
    // The caps are those of cleared clients; before, the unarmed door's hold.
    const auto cleared = [&local] {
      const auto id = local.addLANClient();
      local.authorize(id);
      local.neighbours.lan->armed.insert(id);
      return id;
    };
    const auto client = cleared();
    local.service->router().setLimits(c.limits);
    testing::LogCapture log;
    for (int i = 0; i < 6; ++i) local.service->routeMessage(c.message, client);
    EXPECT_EQ(log.count("too much waiting for the main actor"), 1u);
    local.scheduler.runUntilIdle();
    EXPECT_EQ(local.neighbours.journal->count("lan.drop " + client.shortID()), 1u);
    // Below the cap a client that keeps up is never ended.
    const auto other = cleared();
    for (int i = 0; i < 6; ++i) {
      local.service->routeMessage(c.message, other);
      local.scheduler.runUntilIdle();
    }
    EXPECT_EQ(local.neighbours.journal->count("lan.drop " + other.shortID()), 0u);
  }
}

TEST(BundleIDCheckTest, OnlyPlainReverseDomainNamesPass) {
  for (const char* good : {"com.example.notes", "org.example.My-App_2"}) EXPECT_TRUE(isAcceptableBundleID(good)) << good;
  for (const char* bad : {"", "../x", "com.example/notes", "a b", "$(rm -rf ~)", "-x", ".hidden", "com;x"}) {
    EXPECT_FALSE(isAcceptableBundleID(bad)) << bad;
  }
  EXPECT_FALSE(isAcceptableBundleID(std::string(256, 'a')));
}

}  // namespace
}  // namespace tavrel
