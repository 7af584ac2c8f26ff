#include "core/logging/tavrel_log_tee.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/logging/tavrel_log_sink.h"

namespace tavrel {
namespace {

using State = TavrelLogTee::State;

std::vector<std::uint64_t> seqs(const TavrelLogTee::ReadResult& r) {
  std::vector<std::uint64_t> out;
  for (const auto& l : r.lines) out.push_back(l.seq);
  return out;
}

TEST(TavrelLogTee, NumbersLinesFromOneWithoutGapsAcrossThreads) {
  State ring;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 125; ++i) ring.append("line", 1000.0);
    });
  for (auto& t : threads) t.join();
  auto result = ring.read(0, 0);
  ASSERT_EQ(result.lines.size(), 1000u);
  for (std::size_t i = 0; i < result.lines.size(); ++i) EXPECT_EQ(result.lines[i].seq, i + 1);
  EXPECT_EQ(result.missed, 0);
}

TEST(TavrelLogTee, AgesOutOnlyLinesOlderThanSeventySeconds) {
  State ring;
  ring.append("old", 100.0);
  ring.append("edge", 130.0);
  ring.append("now", 200.0);  // cutoff 130: "old" goes, "edge" is exactly 70 s old and stays
  auto result = ring.read(0, -1e9);
  EXPECT_EQ(seqs(result), (std::vector<std::uint64_t>{2, 3}));
}

TEST(TavrelLogTee, CompactsOnlyWhenDeadEntriesAreMoreThanHalf) {
  struct Case {
    int dead, live;
    bool compacts;
  };
  for (auto c : {Case{300, 101, true}, Case{256, 10, false}, Case{300, 300, false}}) {
    State ring;
    for (int i = 0; i < c.dead; ++i) ring.append("dead", 0.0);
    // The dead lines age out together, in the last append.
    for (int i = 0; i < c.live - 1; ++i) ring.append("live", 50.0);
    ring.append("live", 100.0);
    EXPECT_EQ(ring.head(), c.compacts ? 0u : std::size_t(c.dead));
    EXPECT_EQ(ring.storedCount(), c.compacts ? std::size_t(c.live) : std::size_t(c.dead + c.live))
        << c.dead << "/" << c.live;
  }
}

TEST(TavrelLogTee, ReadReportsMissedLinesAndResumesAfterTheCursor) {
  State ring;
  for (int i = 1; i <= 14; ++i) ring.append("gone", 0.0);
  for (int i = 15; i <= 30; ++i) ring.append("live", 100.0);

  auto fromTen = ring.read(10, 0);
  EXPECT_EQ(fromTen.missed, 4);
  EXPECT_EQ(fromTen.lines.front().seq, 15u);
  EXPECT_EQ(ring.read(14, 0).missed, 0);
  auto fromTwenty = ring.read(20, 0);
  EXPECT_EQ(fromTwenty.lines.front().seq, 21u);
  EXPECT_EQ(fromTwenty.lines.back().seq, 30u);
  auto atEnd = ring.read(30, 0);
  EXPECT_TRUE(atEnd.lines.empty());
  EXPECT_EQ(atEnd.missed, 0);
  EXPECT_EQ(ring.read(0, -1e9).missed, 0);
  EXPECT_TRUE(ring.read(0, 1000.0).lines.empty());  // all live lines predate `since`
}

TEST(TavrelLogTee, WakesOncePerReadOutsideTheLock) {
  State ring;
  int wakes = 0;
  ring.append("before wake", 1.0);
  ring.setWake([&] {
    ++wakes;
    ring.append("logged from the wake", 1.0);  // must not deadlock
  });
  for (int i = 0; i < 50; ++i) ring.append("x", 1.0);
  EXPECT_EQ(wakes, 1);
  ring.read(0, 0);
  ring.append("y", 1.0);
  EXPECT_EQ(wakes, 2);
  ring.setWake(nullptr);
  ring.read(0, 0);
  ring.append("z", 1.0);
  EXPECT_EQ(wakes, 2);
}

TEST(TavrelLogTee, LineCountCapDropsTheOldestAndReportsThemMissed) {
  State ring(100);
  for (int i = 0; i < 250; ++i) ring.append("flood", 5.0);
  EXPECT_LE(ring.storedCount() - ring.head(), 100u);
  auto result = ring.read(1, 0);
  EXPECT_EQ(result.missed, 149);
  EXPECT_EQ(result.lines.size(), 100u);
  EXPECT_EQ(result.lines.back().seq, 250u);
}

// A flood of long lines once grew the ring to hundreds of megabytes that stayed after it.
TEST(TavrelLogTee, ByteCapBoundsLongLinesAndTheStorageShrinksAfterAFlood) {
  constexpr std::size_t limit = 1024 * 1024;
  State ring(TavrelLogTee::maxLines, limit);
  const std::string longLine(64 * 1024, 'x');
  for (int i = 0; i < 200; ++i) ring.append(longLine, 5.0);
  EXPECT_LE(ring.heldBytes(), limit);
  EXPECT_LE(ring.capacityBytes(), limit + 64 * 1024) << "dropped lines give their text back at once";
  auto result = ring.read(1, 0);
  EXPECT_EQ(result.lines.back().seq, 200u);
  EXPECT_EQ(result.missed + static_cast<std::int64_t>(result.lines.size()), 199);
  EXPECT_GE(result.missed, 180);

  // One line larger than the whole budget still stays, alone.
  ring.append(std::string(2 * limit, 'y'), 5.0);
  EXPECT_EQ(ring.read(200, 0).lines.size(), 1u);

  State flooded;
  for (int i = 0; i < 50'000; ++i) flooded.append("flood", 0.0);
  const std::size_t atPeak = flooded.capacityBytes();
  flooded.append("after", 100.0);  // the flood ages out
  EXPECT_LT(flooded.capacityBytes(), atPeak / 100);
  EXPECT_EQ(flooded.read(0, 0).lines.size(), 1u);
}

// Counts what it lets through; its own report line must not ask it again.
struct CountingGate : TavrelLogSink::LineGate {
  int allowed = 0;
  int asked = 0;
  bool admitLine() override {
    ++asked;
    if (asked == allowed + 1) TavrelLogSink::emit("Tavrel: gate report");
    return asked <= allowed;
  }
};

TEST(TavrelLogSink, LinesInAGateScopeAskTheGateAndItsOwnReportPasses) {
  CountingGate outer;
  outer.allowed = 2;
  CountingGate inner;  // lets nothing through, reporting so once
  TavrelLogSink::emit("Tavrel: before the gate");
  const auto before = TavrelLogTee::read(0, -1e12).lines.back().seq;
  {
    TavrelLogSink::GateScope scope(&outer);
    for (int i = 0; i < 5; ++i) TavrelLogSink::emit("Tavrel: gated %d", i);
    {
      TavrelLogSink::GateScope nested(&inner);
      TavrelLogSink::emit("Tavrel: inner");
    }
    TavrelLogSink::emit("Tavrel: outer again");
  }
  TavrelLogSink::emit("Tavrel: free");
  std::vector<std::string> texts;
  for (const auto& line : TavrelLogTee::read(before, -1e12).lines) texts.push_back(line.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Tavrel: gated 0", "Tavrel: gated 1", "Tavrel: gate report",
                                             "Tavrel: gate report", "Tavrel: free"}));
  EXPECT_EQ(outer.asked, 6);
  EXPECT_EQ(inner.asked, 1);
}

TEST(TavrelLogSink, LinesWithoutArgumentsStayAsTheyAre) {
  const std::array<FormatArg, 1> one{FormatArg(5)};
  EXPECT_EQ(TavrelLogSink::render("50% of %d", {}), "50% of %d");
  EXPECT_EQ(TavrelLogSink::render("50%% of %d", one), "50% of 5");
}

TEST(TavrelLogSink, EmitAppendsTheRenderedLineToTheRing) {
  TavrelLogSink::emit("Tavrel: test line %d of %@", 7, "seven");
  auto result = TavrelLogTee::read(0, -1e12);
  ASSERT_FALSE(result.lines.empty());
  EXPECT_EQ(result.lines.back().text, "Tavrel: test line 7 of seven");
}

}  // namespace
}  // namespace tavrel
