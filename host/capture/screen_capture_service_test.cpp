#include "host/capture/screen_capture_service.h"

#include <gtest/gtest.h>

#include "host/capture/capture_test_fixture.h"

namespace tavrel {
namespace {

using testing::CaptureFixture;
using testing::failedWith;
using testing::launch;
using Call = SimScreenCapture::Call;

class ScreenCaptureServiceTest : public CaptureFixture {
 protected:
  std::shared_ptr<ScreenCaptureService> service_ = ScreenCaptureService::make(environment_);

  testing::Outcome<ScreenCaptureService::Result> start(std::optional<DisplayID> id, CaptureStreamCallbacks callbacks = {}) {
    return launch(main_, service_->startFullDisplay(id, 0, std::move(callbacks)));
  }

  // Starts and runs until the stream is up.
  void startRunning(std::optional<DisplayID> id, CaptureStreamCallbacks callbacks = {}) {
    auto started = start(id, std::move(callbacks));
    main_.advance(0.05);  // a stop of the previous stream answers at once, seen at the next 10 ms look
    ASSERT_TRUE(started.done());
    ASSERT_TRUE(started.get().has_value()) << started.get().error().description;
  }
};

TEST(StreamConfigurationTest, PixelSizesAreEvenAndAtLeastTwo) {
  const struct {
    Size points;
    double scale;
    int width, height;
  } cases[] = {
      {{1, 1}, 1, 2, 2},
      {{1001.5, 3}, 1, 1002, 2},
      {{1440, 900}, 2, 2880, 1800},
      {{1001, 601}, 1, 1000, 600},
      {{0.2, 0.2}, 1, 2, 2},
  };
  for (const auto& c : cases) {
    const auto configuration = makeStreamConfiguration(c.points, c.scale, 30, true, false);
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->width, c.width) << c.points.width;
    EXPECT_EQ(configuration->height, c.height) << c.points.height;
    EXPECT_EQ(configuration->sourceRect, (DisplayRect{0, 0, c.points.width, c.points.height}));
  }
  EXPECT_EQ(makeStreamConfiguration({10, 10}, 1, 0, true, false)->minimumFrameInterval, MediaTime::make(1, 1));
  EXPECT_EQ(makeStreamConfiguration({10, 10}, 1, 60, true, true)->sourceRect, std::nullopt);
  for (const double bad : {std::nan(""), double(INFINITY), 1e300}) {
    EXPECT_FALSE(makeStreamConfiguration({bad, 10}, 1, 60, true, false)) << bad;
    EXPECT_FALSE(makeStreamConfiguration({10, 10}, bad, 60, true, false)) << bad;
  }
}

TEST_F(ScreenCaptureServiceTest, StartsTheDisplayAskedForAndReportsWhatItCaptures) {
  startRunning(kSide);
  const auto stream = capture_.lastStream();
  EXPECT_EQ(stream->display().displayID, kSide);
  EXPECT_EQ(stream->state(), SimCaptureStream::State::running);
  EXPECT_EQ(stream->configuration().width, 1920);
  EXPECT_EQ(stream->configuration().minimumFrameInterval, MediaTime::make(1, 60));
  EXPECT_EQ(service_->display()->displayID, kSide);
  EXPECT_EQ(service_->displaySizePoints(), (Size{1920, 1080}));
  EXPECT_EQ(service_->outputPixelWidth(), 1920);
  EXPECT_TRUE(log_.contains("TavrelMac:capture startFullDisplay id=2 displays=2 src=process"));
}

TEST_F(ScreenCaptureServiceTest, DisplayLookupFallsBackToTheFirstScreenAndOnlyEmptyContentFails) {
  struct Case {
    const char* what;
    std::optional<DisplayID> asked;
    DisplayID captured;
  };
  for (const Case& c : {Case{"absent id", std::nullopt, kMain}, Case{"unknown id", DisplayID{77}, kMain}}) {
    SCOPED_TRACE(c.what);
    startRunning(c.asked);
    EXPECT_EQ(capture_.lastStream()->display().displayID, c.captured);
    EXPECT_EQ(capture_.lastStream()->configuration().width, 2880) << "1440 points at scale 2";
  }
  EXPECT_EQ(capture_.calls(Call::processContent), 1) << "the absent id asks the full enumeration only";

  displays_.setDisplays({});
  auto started = start(kMain);
  main_.advance(0.05);
  EXPECT_TRUE(failedWith(started.get(), ScreenCaptureError::noDisplay));
  EXPECT_TRUE(log_.contains("TavrelMac:capture startFullDisplay no display for id=1"));
}

TEST_F(ScreenCaptureServiceTest, TheCachedDisplayIsReusedUntilRefusedThenTheFullEnumerationIsAsked) {
  startRunning(kMain);
  startRunning(kMain);
  EXPECT_TRUE(log_.contains("src=cached"));
  const int contentCalls = capture_.calls(Call::processContent) + capture_.calls(Call::fullContent);

  capture_.setOutputRefusal(captureStreamError(kCaptureNoDisplay, "gone"));
  auto refused = start(kMain);
  main_.advance(0.05);
  EXPECT_TRUE(log_.contains("TavrelMac:capture startFullDisplay cached handle REFUSED id=1 — gone — retrying full enumeration"));
  ASSERT_TRUE(refused.done());
  EXPECT_EQ(refused.get().error().description, "gone") << "the second refusal is passed on unchanged";
  EXPECT_EQ(capture_.calls(Call::fullContent) + capture_.calls(Call::processContent), contentCalls + 1);

  capture_.setOutputRefusal(std::nullopt);
  startRunning(kMain);
  EXPECT_EQ(log_.count("src=cached"), 1u) << "a refused handle is not offered again";
}

TEST_F(ScreenCaptureServiceTest, AStartOvertakenInsideTheBackendsStartParksItsStreamUntilTheNewestStartAnswers) {
  capture_.setAnswer(Call::start, {.delay = 1.0});
  auto first = start(kMain);
  main_.advance(0.1);
  auto second = start(kMain);
  main_.advance(0.95);  // the first start's answer came at 1.0
  ASSERT_TRUE(first.done());
  EXPECT_TRUE(failedWith(first.get(), ScreenCaptureError::notRunning));
  EXPECT_TRUE(log_.contains("TavrelMac:capture start overtaken while SCK started it — stopping the stream it made"));
  const auto streams = capture_.streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(service_->parkedStreamCount(), 1u);
  EXPECT_EQ(streams[0]->stopCalls(), 0) << "no stop while the newest start is inside the backend";

  main_.advance(0.1);
  ASSERT_TRUE(second.done());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_EQ(streams[0]->stopCalls(), 1);
  EXPECT_EQ(streams[1]->state(), SimCaptureStream::State::running);
  EXPECT_EQ(service_->stream(), streams[1]);
}

TEST_F(ScreenCaptureServiceTest, AParkedStreamIsStoppedAfterTwoSecondsWhenTheNewestStartNeverAnswers) {
  capture_.setAnswer(Call::start, {.delay = 1.0});
  auto first = start(kMain);
  main_.advance(0.1);
  capture_.setAnswer(Call::start, {.never = true});
  auto second = start(kMain);
  main_.advance(1.0);
  const auto parked = capture_.streams().at(0);
  EXPECT_EQ(parked->stopCalls(), 0);
  main_.advance(1.8);  // parked at 1.0, so 2.9 now
  EXPECT_EQ(parked->stopCalls(), 0);
  main_.advance(0.2);
  EXPECT_EQ(parked->stopCalls(), 1);
  EXPECT_FALSE(second.done());

  // A stop releases what is parked at once, too.
  onMain([&] { service_->stopCapture(); });
  EXPECT_EQ(service_->parkedStreamCount(), 0u);
}

TEST_F(ScreenCaptureServiceTest, OvertakenStartsNameThePhaseTheyReached) {
  capture_.setAnswer(Call::processContent, {.delay = 0.5});
  auto first = start(kMain);
  main_.advance(0.1);
  onMain([&] { service_->stopCapture(); });
  main_.advance(1.0);
  EXPECT_TRUE(failedWith(first.get(), ScreenCaptureError::notRunning));
  EXPECT_TRUE(log_.contains("TavrelMac:capture start overtaken during the display lookup"));
  EXPECT_TRUE(capture_.streams().empty()) << "an overtaken start makes nothing";
}

TEST_F(ScreenCaptureServiceTest, AStopThatNeverAnswersHoldsTheNextStartForTwoSecondsAtMost) {
  startRunning(kMain);
  capture_.setAnswer(Call::stop, {.never = true});
  const double before = main_.now();
  auto restarted = start(kMain);
  main_.advance(1.9);
  EXPECT_FALSE(restarted.done());
  main_.advance(0.2);
  ASSERT_TRUE(restarted.done());
  EXPECT_TRUE(restarted.get().has_value());
  EXPECT_NEAR(main_.now() - before, 2.1, 1e-9);
  EXPECT_TRUE(log_.contains("TavrelMac:capture 1 stopCapture(s) unanswered for over 2 s — not waiting on them"));
  EXPECT_EQ(service_->stopsInFlightCount(), 1u);

  // Once the hung stop is older than 2 s, a start with no younger stop neither waits nor logs.
  capture_.setAnswer(Call::stop, {});
  onMain([&] { service_->stopCapture(); });
  main_.advance(0.1);
  testing::LogCapture later;
  auto third = start(kMain);
  main_.runUntilIdle();
  ASSERT_TRUE(third.done());
  EXPECT_TRUE(third.get().has_value());
  EXPECT_FALSE(later.contains("stopCapture"));
}

TEST_F(ScreenCaptureServiceTest, AStopAnsweredAfter300MsDelaysTheNextStartByAsMuch) {
  startRunning(kMain);
  capture_.setAnswer(Call::stop, {.delay = 0.3});
  auto restarted = start(kMain);
  main_.advance(0.29);
  EXPECT_FALSE(restarted.done());
  main_.advance(0.03);
  ASSERT_TRUE(restarted.done());
  EXPECT_TRUE(log_.contains("TavrelMac:capture previous stream stopped after"));
}

// --- Sample intake -------------------------------------------------------------------------

TEST_F(ScreenCaptureServiceTest, OnlyTheNewestOfFramesArrivingTogetherIsHandedOver) {
  std::vector<std::uint8_t> lumas;
  int arrivals = 0;
  int complete = 0;
  CaptureStreamCallbacks callbacks;
  callbacks.onSampleArrived = [&] { ++arrivals; };
  callbacks.onCompleteFrame = [&] { ++complete; };
  callbacks.onFrame = [&](CaptureSample sample) { lumas.push_back(sample.imageBuffer->plane(0)[0]); };
  startRunning(kMain, std::move(callbacks));
  for (std::uint8_t luma : {50, 60, 70}) {
    capture_.setPicture(kMain, {luma, 128, 128});
    ASSERT_EQ(capture_.produceFrame(kMain, std::vector<DisplayRect>{}), 1);
  }
  capture_.produceFrame(kMain, std::nullopt, FrameStatus::idle);
  main_.runUntilIdle();
  EXPECT_EQ(lumas, (std::vector<std::uint8_t>{70}));
  EXPECT_EQ(arrivals, 4);
  EXPECT_EQ(complete, 3);

  capture_.produceFrame(kMain, std::nullopt, FrameStatus::complete, false);  // no picture: arrival only
  main_.runUntilIdle();
  EXPECT_EQ(lumas.size(), 1u);
  EXPECT_EQ(arrivals, 5);
}

TEST_F(ScreenCaptureServiceTest, NothingOfAReplacedStreamReachesTheConsumer) {
  int framesA = 0;
  int failuresA = 0;
  CaptureStreamCallbacks a;
  a.onFrame = [&](CaptureSample) { ++framesA; };
  a.onFailure = [&](std::string) { ++failuresA; };
  startRunning(kMain, std::move(a));
  const auto streamA = capture_.lastStream();
  capture_.produceFrame(kMain, std::vector<DisplayRect>{});  // queued, not yet run

  int framesB = 0;
  CaptureStreamCallbacks b;
  b.onFrame = [&](CaptureSample) { ++framesB; };
  auto second = start(kMain, std::move(b));
  main_.advance(0.05);
  streamA->fail(captureStreamError(kCaptureInterrupted, "old stream died"));
  ASSERT_TRUE(second.get().has_value());
  EXPECT_EQ(framesA + framesB, 0) << "the frame of stream A is dropped";
  EXPECT_EQ(failuresA, 0);
  EXPECT_TRUE(log_.contains("TavrelMac:SCK stop from a replaced stream ignored — old stream died"));

  capture_.produceFrame(kMain, std::vector<DisplayRect>{});
  main_.runUntilIdle();
  EXPECT_EQ(framesB, 1);
}

// --- Live configuration --------------------------------------------------------------------

TEST_F(ScreenCaptureServiceTest, FrameRateRequestsDuringAWriteCollapseIntoTheNextWrite) {
  startRunning(kMain);
  capture_.setAnswer(Call::update, {.delay = 0.1});
  onMain([&] { service_->setFrameRate(30); });
  onMain([&] { service_->setFrameRate(24); });
  main_.advance(0.5);
  const auto updates = capture_.lastStream()->updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].minimumFrameInterval, MediaTime::make(1, 30));
  EXPECT_EQ(updates[1].minimumFrameInterval, MediaTime::make(1, 24));
  EXPECT_TRUE(log_.contains("TavrelMac:SCK capture rate → 30 fps"));
  EXPECT_TRUE(log_.contains("TavrelMac:SCK capture rate → 24 fps"));
  EXPECT_TRUE(log_.contains("TavrelMac:SCK configuration #2 → 1440×900 pt @2x 24 fps, cursor in (rate)"));
  EXPECT_EQ(service_->liveConfiguration().frameRate, 24);
}

// Streams deliver the layout the environment names (the encoder's), from the start and
// through every live change, which sends the whole configuration again.
TEST_F(ScreenCaptureServiceTest, StreamsDeliverTheEnvironmentsLayoutThroughLiveChanges) {
  CaptureEnvironment planar = environment_;
  planar.pixelFormat = PixelFormat::i420;
  service_ = ScreenCaptureService::make(planar);
  startRunning(kMain);
  EXPECT_EQ(capture_.lastStream()->configuration().pixelFormat, PixelFormat::i420);
  onMain([&] { service_->setFrameRate(30); });
  onMain([&] { service_->setLiveSize(kMain, {720, 450}, 2); });
  main_.advance(0.5);
  const auto updates = capture_.lastStream()->updates();
  ASSERT_EQ(updates.size(), 2u);
  for (const auto& update : updates) EXPECT_EQ(update.pixelFormat, PixelFormat::i420);
  EXPECT_EQ(makeStreamConfiguration({10, 10}, 1, 60, true, false)->pixelFormat, PixelFormat::nv12);
}

TEST_F(ScreenCaptureServiceTest, FrameRatesAreClampedAndKeptAcrossAStop) {
  const std::pair<std::optional<std::int32_t>, std::int32_t> cases[] = {
      {std::nullopt, 60}, {0, 1}, {-5, 1}, {120, 60}, {24, 24}};
  for (const auto& [asked, expected] : cases) {
    onMain([&] { service_->setFrameRate(asked); });
    EXPECT_EQ(service_->desiredConfiguration().frameRate, expected);
  }
  onMain([&] { service_->setShowsCursor(false); });
  onMain([&] { service_->stopCapture(); });
  startRunning(kMain);
  EXPECT_EQ(capture_.lastStream()->configuration().minimumFrameInterval, MediaTime::make(1, 24));
  EXPECT_FALSE(capture_.lastStream()->configuration().showsCursor);
}

TEST_F(ScreenCaptureServiceTest, ARefusedCursorHideIsAskedBackInAndNotSentAgain) {
  startRunning(kMain);
  capture_.setAnswer(Call::update, {.error = captureStreamError(kCaptureInvalidParameter, "no")});
  std::optional<bool> answered;
  onMain([&] { service_->setShowsCursor(false, [&](bool ok) { answered = ok; }); });
  main_.runUntilIdle();
  EXPECT_EQ(answered, false);
  EXPECT_TRUE(log_.contains("TavrelMac:SCK cursor could not be left out of the picture — asked back in"));
  EXPECT_TRUE(service_->desiredConfiguration().showsCursor);
  EXPECT_EQ(capture_.lastStream()->updates().size(), 1u) << "nothing else differs: no further write";

  // A refused frame rate is remembered: the same wish again sends nothing until a new request.
  onMain([&] { service_->setFrameRate(30); });
  main_.runUntilIdle();
  EXPECT_EQ(capture_.lastStream()->updates().size(), 2u);
  onMain([&] { service_->setShowsCursor(true); });
  main_.runUntilIdle();
  EXPECT_EQ(capture_.lastStream()->updates().size(), 3u) << "a new request forgets the refusal";
}

TEST_F(ScreenCaptureServiceTest, InPlaceResizeOutcomes) {
  startRunning(kMain);
  {
    SCOPED_TRACE("already at that size");
    auto resized = launch(main_, service_->resizeLiveStream(kMain));
    main_.runUntilIdle();
    ASSERT_TRUE(resized.done());
    EXPECT_TRUE(resized.get().has_value());
    EXPECT_TRUE(log_.contains("(already at that size since the start)"));
  }
  {
    SCOPED_TRACE("registered while the display change's write is in flight");
    capture_.setAnswer(Call::update, {.delay = 0.5});
    displays_.update(kMain, [](DisplayRecord& d) { d.frame = d.visibleFrame = {0, 0, 1280, 800}; });
    onMain([&] { service_->setLiveSize(kMain, {1280, 800}, 2); });
    main_.advance(0.2);
    auto resized = launch(main_, service_->resizeLiveStream(kMain));
    main_.advance(0.4);
    ASSERT_TRUE(resized.done());
    EXPECT_TRUE(resized.get().has_value());
    EXPECT_TRUE(log_.contains("issued 200 ms earlier, with the display change"));
    EXPECT_EQ(service_->outputPixelWidth(), 2560);
    EXPECT_FALSE(capture_.lastStream()->updates().back().sourceRect) << "setLiveSize asks for the whole display";
  }
  {
    SCOPED_TRACE("a newer size overtakes the first before it was sent");
    capture_.setAnswer(Call::update, {.delay = 0.5});
    displays_.update(kMain, [](DisplayRecord& d) { d.frame = d.visibleFrame = {0, 0, 1024, 768}; });
    onMain([&] { service_->setFrameRate(30); });  // a write in flight that does not carry the size
    auto first = launch(main_, service_->resizeLiveStream(kMain));
    main_.runUntilIdle();
    displays_.update(kMain, [](DisplayRecord& d) { d.frame = d.visibleFrame = {0, 0, 800, 600}; });
    auto second = launch(main_, service_->resizeLiveStream(kMain));
    main_.runUntilIdle();
    ASSERT_TRUE(first.done());
    EXPECT_TRUE(failedWith(first.get(), ScreenCaptureError::resizeSuperseded));
    main_.advance(1.5);
    ASSERT_TRUE(second.done());
    EXPECT_TRUE(second.get().has_value());
    EXPECT_EQ(service_->displaySizePoints(), (Size{800, 600}));
  }
}

TEST_F(ScreenCaptureServiceTest, AnUnansweredWriteTimesOutAfterTwoSecondsAndIsRememberedAsRefused) {
  startRunning(kMain);
  capture_.setAnswer(Call::update, {.never = true});
  displays_.update(kMain, [](DisplayRecord& d) { d.frame = d.visibleFrame = {0, 0, 1280, 800}; });
  auto resized = launch(main_, service_->resizeLiveStream(kMain));
  main_.advance(1.99);
  EXPECT_FALSE(resized.done());
  main_.advance(0.02);
  ASSERT_TRUE(resized.done());
  EXPECT_TRUE(failedWith(resized.get(), ScreenCaptureError::resizeTimedOut));
  EXPECT_TRUE(log_.contains("TavrelMac:SCK configuration #1 failed after 2000.0 ms"));
  EXPECT_EQ(service_->liveConfiguration().pointSize, (Size{1440, 900})) << "live fields only from accepted answers";

  onMain([&] { service_->setFrameRate(60); });  // same rate: a new request, but the refused size goes again with it
  main_.runUntilIdle();
  EXPECT_EQ(capture_.lastStream()->updates().size(), 2u);
}

TEST_F(ScreenCaptureServiceTest, AStopEndsPendingRequests) {
  startRunning(kMain);
  capture_.setAnswer(Call::update, {.never = true});
  displays_.update(kMain, [](DisplayRecord& d) { d.frame = d.visibleFrame = {0, 0, 1280, 800}; });
  auto resized = launch(main_, service_->resizeLiveStream(kMain));
  std::optional<bool> cursor;
  onMain([&] { service_->setShowsCursor(false, [&](bool ok) { cursor = ok; }); });
  main_.runUntilIdle();
  onMain([&] { service_->stopCapture(); });
  main_.runUntilIdle();
  EXPECT_TRUE(failedWith(resized.get(), ScreenCaptureError::notRunning));
  EXPECT_EQ(cursor, true);

  auto idle = launch(main_, service_->resizeLiveStream(kMain));
  main_.runUntilIdle();
  EXPECT_TRUE(failedWith(idle.get(), ScreenCaptureError::notRunning));
}

}  // namespace
}  // namespace tavrel
