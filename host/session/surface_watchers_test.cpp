#include "host/session/surface_watchers.h"

#include <gtest/gtest.h>

#include "host/session/session_capture_manager_fixture.h"

namespace tavrel {
namespace {

using testing::CaptureBench;
using testing::CountingPipeline;

// The width of the pictures of each display as the simulated capture makes them.
constexpr int kMainPictureWidth = 2880;  // 1440 points at 2 pixels per point
constexpr int kSidePictureWidth = 1920;

// One frame of `display`, taken now; answers the time the capture stamps on it.
MediaTime produceFrameOn(CaptureBench& bench, DisplayID display) {
  const MediaTime takenAt = MediaTime::fromSeconds(bench.scheduler.monotonicNow(), 1'000'000'000);
  bench.capture.produceFrame(display, std::nullopt);
  bench.scheduler.advance(0.05);  // the picture reaches the pipelines a moment later
  return takenAt;
}

std::vector<int> frameWidthsOf(CountingPipeline& pipeline) {
  std::vector<int> out;
  for (const auto& seen : pipeline.frames()) out.push_back(seen.width);
  return out;
}

TEST(SessionCaptureFrames, APipelineGetsItsSurfacesFramesWithTheirCaptureTimeFromAttachUntilDetach) {
  CaptureBench bench;
  bench.host();
  auto leaving = bench.client("phone-a");
  auto staying = bench.client("phone-b");
  ASSERT_TRUE(bench.startPinned(leaving->id)->has_value());

  const MediaTime takenAt = produceFrameOn(bench, CaptureBench::kMain);
  ASSERT_EQ(leaving->frames().size(), 1u);
  EXPECT_EQ(leaving->frames()[0].width, kMainPictureWidth);
  EXPECT_EQ(leaving->frames()[0].presentationTime, takenAt) << "the capture's time, not the arrival's";
  EXPECT_EQ(staying->frames().size(), 1u);

  bench.onMain([&] { bench.service->removeClient(leaving->id); });
  produceFrameOn(bench, CaptureBench::kMain);
  EXPECT_EQ(leaving->frames().size(), 1u) << "detached: no more frames";
  EXPECT_EQ(staying->frames().size(), 2u) << "the stream went on for the other";
  EXPECT_EQ(bench.service->surfaceWatchers().size(), 1u);
}

TEST(SessionCaptureFrames, APipelineFollowsItsClientToAnotherDisplayAndBack) {
  CaptureBench bench;
  bench.host();
  auto staying = bench.client("phone-a");
  auto moving = bench.client("phone-b");
  ASSERT_TRUE(bench.startPinned(moving->id)->has_value());
  produceFrameOn(bench, CaptureBench::kMain);

  bench.onMain([&] { ASSERT_TRUE(bench.manager().handleSelectDisplay(CaptureBench::kSide, moving->id)); });
  bench.scheduler.advance(1);  // the display's own capture starts for its viewer
  auto side = bench.manager().sideCaptures().at(CaptureBench::kSide);
  ASSERT_TRUE(side->surface->startState().streaming);
  bench.onMain([&] { EXPECT_EQ(bench.service->surfaceWatchers().surfaceOf(*moving), side->surface); });
  produceFrameOn(bench, CaptureBench::kMain);
  produceFrameOn(bench, CaptureBench::kSide);
  EXPECT_EQ(frameWidthsOf(*moving), (std::vector<int>{kMainPictureWidth, kSidePictureWidth})) << "only its new display's frames";
  EXPECT_EQ(frameWidthsOf(*staying), (std::vector<int>{kMainPictureWidth, kMainPictureWidth}));

  bench.onMain([&] { ASSERT_TRUE(bench.manager().handleSelectDisplay(CaptureBench::kMain, moving->id)); });
  bench.scheduler.advance(1);
  produceFrameOn(bench, CaptureBench::kSide);  // the side capture may still linger: nobody watches it
  produceFrameOn(bench, CaptureBench::kMain);
  EXPECT_EQ(frameWidthsOf(*moving), (std::vector<int>{kMainPictureWidth, kSidePictureWidth, kMainPictureWidth}));
  EXPECT_EQ(bench.service->surfaceWatchers().size(), 2u);
}

}  // namespace
}  // namespace tavrel
