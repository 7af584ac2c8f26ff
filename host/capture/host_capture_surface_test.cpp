#include "host/capture/host_capture_surface.h"

#include <gtest/gtest.h>

#include "host/capture/capture_surface_adapter.h"
#include "host/capture/capture_test_fixture.h"
#include "host/capture/host_capture.h"

namespace tavrel {
namespace {

using testing::failedWith;
using testing::launch;
using Call = SimScreenCapture::Call;

class HostCaptureSurfaceTest : public testing::CaptureFixture {
 protected:
  HostCaptureSurfaceTest() {
    surface_->preferredDisplayID = kSide;
    fanning_ = surface_->subscribeFrames([this](const CaptureSample& sample, const std::optional<std::vector<Rect>>& rects) {
      fanned_.push_back(sample.imageBuffer);
      rects_.push_back(rects);
    });
    surface_->setOnStreamFailed([this](std::string text) { failures_.push_back(std::move(text)); });
  }

  testing::Outcome<HostCaptureSurface::Result> start() { return launch(main_, surface_->start()); }

  std::shared_ptr<HostCaptureSurface> surface_ = HostCaptureSurface::make(environment_);
  std::vector<std::shared_ptr<PixelBuffer>> fanned_;
  std::vector<std::optional<std::vector<Rect>>> rects_;
  std::vector<std::string> failures_;
  Subscription fanning_;
};

TEST_F(HostCaptureSurfaceTest, StartsOnceForOverlappingStartsAndFansFramesOut) {
  capture_.setAnswer(Call::start, {.delay = 0.5});
  auto first = start();
  auto second = start();
  main_.advance(1.0);
  ASSERT_TRUE(first.done() && second.done());
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value()) << "the second waited for the first";
  EXPECT_EQ(capture_.streams().size(), 1u);
  EXPECT_TRUE(surface_->isStreaming());
  EXPECT_EQ(surface_->preferredDisplayID, kSide);

  capture_.produceFrame(kSide, std::vector<DisplayRect>{{1, 2, 3, 4}});
  main_.runUntilIdle();
  ASSERT_EQ(fanned_.size(), 1u);
  EXPECT_EQ(rects_[0], (std::vector<Rect>{{{1, 2}, {3, 4}}}));
  const auto latest = surface_->latestFrameSnapshot();
  EXPECT_EQ(latest.frame, fanned_[0]);
  EXPECT_EQ(latest.duration, MediaTime::make(1, 60));

  capture_.lastStream()->fail(captureStreamError(kCaptureInterrupted, "display went away"));
  EXPECT_FALSE(surface_->isStreaming());
  EXPECT_EQ(failures_, (std::vector<std::string>{"display went away"}));
}

TEST_F(HostCaptureSurfaceTest, AStopDuringAStartWinsAndTheStartAnswersNotRunning) {
  capture_.setAnswer(Call::start, {.delay = 0.5});
  auto started = start();
  main_.advance(0.2);
  onMain([&] { surface_->stop(); });
  main_.advance(1.0);
  ASSERT_TRUE(started.done());
  EXPECT_TRUE(failedWith(started.get(), ScreenCaptureError::notRunning));
  EXPECT_FALSE(surface_->isStreaming());
  for (const auto& stream : capture_.streams()) EXPECT_NE(stream->state(), SimCaptureStream::State::running);
}

TEST_F(HostCaptureSurfaceTest, AStartThatNeverAnswersTimesOutAfterTenSecondsAndLeavesTheSurfaceIdle) {
  capture_.setAnswer(Call::start, {.never = true});
  auto started = start();
  main_.advance(9.9);
  EXPECT_FALSE(started.done());
  main_.advance(0.2);
  ASSERT_TRUE(started.done());
  EXPECT_TRUE(failedWith(started.get(), ScreenCaptureError::startTimedOut));
  EXPECT_TRUE(log_.contains("TavrelMac:capture startFullDisplay TIMED OUT id=2 after 10.0 s — SCK never answered"));
  EXPECT_FALSE(surface_->isStarting());
  EXPECT_FALSE(surface_->isStreaming());
  EXPECT_EQ(capture_.lastStream()->stopCalls(), 0) << "the stream never ran; the service's stop overtook its start";
}

TEST_F(HostCaptureSurfaceTest, AStartWhoseSurfaceIsGoneIsNoSuccess) {
  auto deadlined = launch(main_, surface_->startFullDisplayDeadlined(kSide));
  surface_.reset();
  main_.advance(1.0);
  ASSERT_TRUE(deadlined.done());
  EXPECT_TRUE(failedWith(deadlined.get(), ScreenCaptureError::notRunning));
}

TEST_F(HostCaptureSurfaceTest, HeldFramesAreDroppedUntilReleasedOrSixSecondsPass) {
  auto started = start();
  main_.advance(0.1);
  ASSERT_TRUE(started.get().has_value());
  onMain([&] { surface_->holdFrames(); });
  capture_.produceFrame(kSide, std::nullopt);
  main_.advance(5.9);
  capture_.produceFrame(kSide, std::nullopt);
  main_.runUntilIdle();
  EXPECT_TRUE(fanned_.empty());
  EXPECT_FALSE(surface_->latestFrameSnapshot().frame);

  main_.advance(0.2);  // 6.1 s into the hold
  capture_.produceFrame(kSide, std::nullopt);
  main_.runUntilIdle();
  EXPECT_EQ(fanned_.size(), 1u);
  EXPECT_EQ(rects_[0], std::nullopt) << "no dirty rectangles: the whole frame counts as changed";
  EXPECT_TRUE(log_.contains("TavrelMac:surface frame hold EXPIRED after 6 s — nothing released it"));

  onMain([&] { surface_->holdFrames(); });
  onMain([&] { surface_->releaseFrameHold(); });
  capture_.produceFrame(kSide, std::nullopt);
  main_.runUntilIdle();
  EXPECT_EQ(fanned_.size(), 2u);

  onMain([&] { surface_->stop(); });
  EXPECT_FALSE(surface_->latestFrameSnapshot().frame);
  EXPECT_FALSE(surface_->latestFrameSnapshot().presentationTime.isValid());
}

TEST(HostCaptureTest, LogSuffixNamesTheBoundDisplayOnly) {
  HostCapture pinned(nullptr, nullptr, std::nullopt);
  HostCapture bound(nullptr, nullptr, DisplayID{5});
  EXPECT_EQ(pinned.logDisplaySuffix(), "");
  EXPECT_EQ(bound.logDisplaySuffix(), " (display 5)");
  bound.restartAttempt = 3;
  bound.restartOrigin = "display change";
  bound.cancelRestartRetry();
  EXPECT_EQ(bound.restartAttempt, 0);
  EXPECT_EQ(bound.restartOrigin, "");
}

TEST_F(HostCaptureSurfaceTest, EveryWatcherGetsEachFrameWithItsCaptureTimeUntilItsSubscriptionEnds) {
  auto adapter = CaptureSurfaceAdapter::make(surface_);
  std::vector<CapturedFrame> watched;
  std::vector<std::optional<std::vector<Rect>>> watchedRects;
  Subscription watching = adapter->watchFrames([&](const CapturedFrame& frame, const std::optional<std::vector<Rect>>& rects) {
    watched.push_back(frame);
    watchedRects.push_back(rects);
  });
  auto started = start();
  main_.advance(0.1);
  ASSERT_TRUE(started.done() && started.get().has_value());

  // The capture stamps its pictures with its own clock; the picture reaches the watcher later.
  const double takenAt = main_.monotonicNow();
  capture_.produceFrame(kSide, std::vector<DisplayRect>{{5, 6, 7, 8}});
  main_.advance(0.25);
  ASSERT_EQ(watched.size(), 1u);
  ASSERT_EQ(fanned_.size(), 1u);
  EXPECT_EQ(watched[0].image, fanned_[0]) << "one picture, shared";
  EXPECT_EQ(watched[0].presentationTime, MediaTime::fromSeconds(takenAt, 1'000'000'000));
  EXPECT_EQ(watched[0].presentationTime, surface_->latestFrameSnapshot().presentationTime);
  EXPECT_EQ(watchedRects[0], (std::vector<Rect>{{{5, 6}, {7, 8}}}));

  watching.end();
  capture_.produceFrame(kSide, std::nullopt);
  main_.runUntilIdle();
  EXPECT_EQ(watched.size(), 1u) << "ended: it hears no more";
  EXPECT_EQ(fanned_.size(), 2u) << "the other subscriber still does";
}

}  // namespace
}  // namespace tavrel
