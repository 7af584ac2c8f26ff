#include "host/transport/media_route.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tavrel {
namespace {

// --- In-flight video accounting

TEST(VideoInFlightTest, WriteOffRemovesOnlyTheLeadingStaleRun) {
  struct Case {
    const char* name;
    std::vector<double> ages;  // seconds before now, oldest first
    std::size_t removed;
    std::vector<double> leftAges;
  };
  const std::vector<Case> cases = {
      {"old behind young stays", {1.5, 0.2, 1.2}, 1, {0.2, 1.2}},
      {"all stale", {3.0, 2.0, 1.0}, 3, {}},
      {"exactly one second is stale", {1.0, 0.5}, 1, {0.5}},
      {"none stale", {0.9, 0.1}, 0, {0.9, 0.1}},
      {"empty", {}, 0, {}},
  };
  const double now = 100.0;
  for (const auto& c : cases) {
    VideoInFlight inFlight;
    for (double age : c.ages) inFlight.record(now - age);
    EXPECT_EQ(inFlight.writeOffStale(now), c.removed) << c.name;
    std::vector<double> expected;
    for (double age : c.leftAges) expected.push_back(now - age);
    EXPECT_EQ(inFlight.sentAt(), expected) << c.name;
  }
}

TEST(VideoInFlightTest, OrdinaryFramesLeaveThreePlacesForKeyFrames) {
  VideoInFlight inFlight;
  for (int i = 0; i < 5; ++i) inFlight.record(i);
  EXPECT_TRUE(inFlight.admits(false));
  inFlight.record(5);
  EXPECT_FALSE(inFlight.admits(false));  // 6 in flight
  EXPECT_TRUE(inFlight.admits(true));
  for (int i = 6; i < 9; ++i) inFlight.record(i);
  EXPECT_FALSE(inFlight.admits(true));  // 9 in flight

  // A completion frees the oldest place, whichever frame it was for.
  inFlight.release();
  EXPECT_EQ(inFlight.sentAt().front(), 1.0);
  EXPECT_TRUE(inFlight.admits(true));
  inFlight.reset();
  EXPECT_EQ(inFlight.count(), 0u);
  inFlight.release();  // nothing left: no underflow
  EXPECT_EQ(inFlight.count(), 0u);
}

// --- Camera reassembly

UDPFragment fragment(std::uint32_t sequence, std::uint16_t index, std::uint16_t count, Bytes payload) {
  UDPFragment f;
  f.frameSequence = sequence;
  f.fragIndex = index;
  f.totalFragments = count;
  f.payload = ByteBuffer(std::move(payload));
  return f;
}

TEST(CameraFrameAssemblyTest, JoinsInIndexOrderLaterDuplicateWins) {
  CameraFrameAssembly camera;
  EXPECT_FALSE(camera.add(fragment(7, 2, 3, {5, 6}), 0));
  EXPECT_FALSE(camera.add(fragment(7, 0, 3, {9}), 0));
  EXPECT_FALSE(camera.add(fragment(7, 0, 3, {1, 2}), 0));  // duplicate index: replaces
  const auto joined = camera.add(fragment(7, 1, 3, {3, 4}), 0);
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(camera.partialCount(), 0u);
}

TEST(CameraFrameAssemblyTest, FragmentAnnouncingAnotherCountIsDropped) {
  CameraFrameAssembly camera;
  EXPECT_FALSE(camera.add(fragment(3, 0, 4, {1}), 0));
  // Five announced for a frame collecting four: ignored, and it cannot complete the frame.
  EXPECT_FALSE(camera.add(fragment(3, 1, 5, {2}), 0));
  EXPECT_FALSE(camera.add(fragment(3, 4, 5, {2}), 0));
  EXPECT_FALSE(camera.add(fragment(3, 1, 4, {2}), 0));
  EXPECT_FALSE(camera.add(fragment(3, 2, 4, {3}), 0));
  const auto joined = camera.add(fragment(3, 3, 4, {4}), 0);
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, (Bytes{1, 2, 3, 4}));
}

TEST(CameraFrameAssemblyTest, NewerFrameDiscardsOlderPartialsAcrossTheWrap) {
  CameraFrameAssembly camera;
  camera.noteDelivered(0xFFFF'FFFEu);
  EXPECT_FALSE(camera.add(fragment(0xFFFF'FFFFu, 0, 2, {1}), 0));
  // Frame 0 is newer than 2^32 - 1: once the newest delivered frame is behind it, the
  // older partial goes when frame 0 starts.
  camera.noteDelivered(0xFFFF'FFFFu);
  EXPECT_EQ(camera.latestSequence(), 0xFFFF'FFFFu);
  EXPECT_FALSE(camera.add(fragment(0xFFFF'FFFEu, 0, 2, {1}), 0));  // a late one: kept
  EXPECT_FALSE(camera.add(fragment(0, 0, 2, {1}), 0));
  EXPECT_FALSE(camera.holds(0xFFFF'FFFEu));
  ASSERT_TRUE(camera.add(fragment(0, 1, 2, {2}), 0));
  camera.noteDelivered(0);
  EXPECT_EQ(camera.latestSequence(), 0u);
  // A late frame does not move the newest back.
  camera.noteDelivered(0xFFFF'FFF0u);
  EXPECT_EQ(camera.latestSequence(), 0u);
}

TEST(CameraFrameAssemblyTest, BoundsPartialFramesByCountAndAge) {
  CameraFrameAssembly camera;
  // Ten frames that each lose a fragment.
  for (std::uint32_t sequence = 0; sequence < 10; ++sequence) {
    EXPECT_FALSE(camera.add(fragment(sequence, 0, 2, {1}), sequence * 0.01));
  }
  EXPECT_EQ(camera.partialCount(), CameraFrameAssembly::maxPartialFrames);
  EXPECT_FALSE(camera.holds(0));
  EXPECT_FALSE(camera.holds(1));
  EXPECT_TRUE(camera.holds(9));

  // A partial frame started 1.2 s before a new frame's first fragment is discarded.
  CameraFrameAssembly aging;
  EXPECT_FALSE(aging.add(fragment(1, 0, 2, {1}), 10.0));
  EXPECT_FALSE(aging.add(fragment(2, 0, 2, {1}), 10.5));
  EXPECT_FALSE(aging.add(fragment(3, 0, 2, {1}), 11.2));
  EXPECT_FALSE(aging.holds(1));
  EXPECT_TRUE(aging.holds(2));
  EXPECT_TRUE(aging.holds(3));
}

TEST(CameraFrameAssemblyTest, HoldsAtMostSixteenMebibytesOfUnauthenticatedFragments) {
  // Fragments as large as a datagram may be: 8 frames of 8192 of them could hold gigabytes.
  constexpr std::size_t big = 60'000;
  constexpr std::uint16_t count = 8192;
  constexpr std::size_t cost = CameraFrameAssembly::fragmentCost(big);
  const std::size_t perFrame = CameraFrameAssembly::maxBufferedBytes / cost;  // fragments that fit
  CameraFrameAssembly camera;
  for (std::uint16_t i = 0; i < perFrame / 2; ++i) camera.add(fragment(1, i, count, Bytes(big, 1)), 0.0);
  ASSERT_TRUE(camera.holds(1));
  // A second frame fills the rest, then pushes the first one out for room.
  for (std::uint16_t i = 0; i < perFrame; ++i) {
    camera.add(fragment(2, i, count, Bytes(big, 2)), 0.1);
    ASSERT_LE(camera.bufferedBytes(), CameraFrameAssembly::maxBufferedBytes);
  }
  EXPECT_FALSE(camera.holds(1));
  EXPECT_TRUE(camera.holds(2));
  EXPECT_EQ(camera.bufferedBytes(), perFrame * cost);
  // One more fragment than fits in a frame on its own lets the frame go.
  camera.add(fragment(2, static_cast<std::uint16_t>(perFrame), count, Bytes(big, 2)), 0.1);
  EXPECT_FALSE(camera.holds(2));
  EXPECT_EQ(camera.bufferedBytes(), 0u);

  // Replacing a fragment counts only the difference; completing a frame gives its bytes back.
  CameraFrameAssembly small;
  small.add(fragment(5, 0, 2, Bytes(100, 1)), 0.0);
  small.add(fragment(5, 0, 2, Bytes(40, 1)), 0.0);
  EXPECT_EQ(small.bufferedBytes(), CameraFrameAssembly::fragmentCost(40));
  ASSERT_TRUE(small.add(fragment(5, 1, 2, Bytes(10, 1)), 0.0));
  EXPECT_EQ(small.bufferedBytes(), 0u);
}

// Tiny fragments once passed the payload count: 8 frames of 65,535 one-byte fragments held
// hundreds of megabytes of bookkeeping for 512 KiB of payload.
TEST(CameraFrameAssemblyTest, TinyFragmentsAreBoundedByWhatTheyCostAndClearGivesAllBack) {
  constexpr std::uint16_t count = 65'535;
  CameraFrameAssembly camera;
  std::size_t held = 0;
  std::size_t fragments = 0;
  for (std::uint32_t frame = 1; frame <= CameraFrameAssembly::maxPartialFrames; ++frame) {
    for (std::uint16_t i = 0; i < count - 1; ++i) {
      camera.add(fragment(frame, i, count, Bytes(1, 1)), 0.0);
      held = std::max(held, camera.bufferedBytes());
      fragments = std::max(fragments, camera.fragmentCount());
    }
  }
  EXPECT_LE(held, CameraFrameAssembly::maxBufferedBytes);
  EXPECT_LE(fragments, CameraFrameAssembly::maxBufferedBytes / CameraFrameAssembly::fragmentCost(1));
  EXPECT_GT(held, CameraFrameAssembly::maxBufferedBytes / 2) << "the bound is the one asked, not a smaller one";
  EXPECT_GT(camera.partialCount(), 0u);
  camera.clear();
  EXPECT_EQ(camera.partialCount(), 0u);
  EXPECT_EQ(camera.bufferedBytes(), 0u);
}

}  // namespace
}  // namespace tavrel
