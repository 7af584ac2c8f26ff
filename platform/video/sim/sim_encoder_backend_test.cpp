#include "platform/video/sim/sim_encoder_backend.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/video/hevc_nal_units.h"

namespace tavrel {
namespace {

using namespace encoder_property;

class FakeClock final : public Clock {
 public:
  double wallNow() const override { return now; }
  double monotonicNow() const override { return now; }
  double continuousNow() const override { return now; }
  double now = 100.0;
};

struct Answer {
  VideoStatus status;
  std::optional<EncodedSample> sample;
  std::thread::id thread;
};

// Handlers in manual delivery run on the test's thread, so no lock is needed.
struct Answers {
  std::vector<Answer> list;
  EncodeHandler handler() {
    return [this](VideoStatus status, std::optional<EncodedSample> sample) {
      list.push_back({status, std::move(sample), std::this_thread::get_id()});
    };
  }
};

std::shared_ptr<PixelBuffer> picture(int width = 64, int height = 64) {
  return PixelBuffer::make(PixelFormat::nv12, width, height);
}

MediaTime at(int frame) { return MediaTime::make(frame * 10, 600); }

SimEncoderBackend::Options manual(const Clock* clock = nullptr) {
  return {SimDelivery::manual, clock, 2'000'000};
}

TEST(SimEncoderBackendTest, SamplesAreWellFormedAndFollowTheSettings) {
  SimEncoderBackend backend(manual());
  auto session = backend.createSession({320, 180, true}).value();
  ASSERT_EQ(session->setProperty(ExpectedFrameRate{30}), VideoStatus::ok);
  ASSERT_EQ(session->setProperty(AverageBitRate{240'000}), VideoStatus::ok);
  ASSERT_EQ(session->setProperty(MaxKeyFrameInterval{5}), VideoStatus::ok);
  ASSERT_EQ(session->prepareToEncode(), VideoStatus::ok);
  Answers answers;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(session->encode(picture(), at(i), at(1), i == 2, answers.handler()), VideoStatus::ok);
  }
  EXPECT_EQ(answers.list.size(), 0u);  // nothing before the test says so
  EXPECT_EQ(backend.deliverAll(), 8u);
  ASSERT_EQ(answers.list.size(), 8u);

  std::vector<int> keys;
  for (std::size_t i = 0; i < 8; ++i) {
    const Answer& a = answers.list[i];
    ASSERT_EQ(a.status, VideoStatus::ok);
    ASSERT_TRUE(a.sample);
    EXPECT_EQ(a.thread, std::this_thread::get_id());
    const EncodedSample& s = *a.sample;
    ASSERT_EQ(s.parameterSets.size(), 3u);
    EXPECT_EQ(hevc::nalType(s.parameterSets[0]), hevc::kVps);
    EXPECT_EQ(hevc::nalType(s.parameterSets[1]), hevc::kSps);
    EXPECT_EQ(hevc::nalType(s.parameterSets[2]), hevc::kPps);
    const auto units = hevc::splitLengthPrefixed(s.data);
    ASSERT_TRUE(units && units->size() == 1);
    EXPECT_EQ((*units)[0][9], i);  // the frame number's low byte
    EXPECT_EQ(hevc::containsIrap(s.data), s.isKeyFrame);
    EXPECT_EQ(s.presentationTime, at(static_cast<int>(i)));
    EXPECT_EQ(s.decodeTime, at(static_cast<int>(i)));
    EXPECT_EQ(s.duration, at(1));
    // 240 kbit/s at 30 frames per second: 1000 bytes, four times that for key frames.
    EXPECT_EQ((*units)[0].size(), s.isKeyFrame ? 4000u : 1000u);
    if (s.isKeyFrame) keys.push_back(static_cast<int>(i));
  }
  EXPECT_EQ(keys, (std::vector<int>{0, 2, 7}));  // first, forced, and the 5-frame interval from the forced one

  ASSERT_EQ(session->setProperty(DataRateLimits{300, 1.0}), VideoStatus::ok);
  ASSERT_EQ(session->encode(picture(), at(8), at(1), false, answers.handler()), VideoStatus::ok);
  backend.deliverAll();
  EXPECT_EQ(answers.list.back().sample->data.size(), 4u + 10u);  // capped by the limit, at least 10

  const auto records = backend.sessions();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].spec, (EncoderSessionSpec{320, 180, true}));
  ASSERT_EQ(records[0].properties.size(), 4u);
  EXPECT_EQ(records[0].properties[0], (SimEncoderBackend::PropertyRecord{ExpectedFrameRate{30}, VideoStatus::ok}));
  EXPECT_EQ(records[0].prepareCalls, 1);
  const auto frames = backend.frames();
  ASSERT_EQ(frames.size(), 9u);
  EXPECT_TRUE(frames[2].forceKeyFrame);
  EXPECT_EQ(frames[2].width, 64);
  EXPECT_EQ(frames[2].presentationTime, at(2));
}

TEST(SimEncoderBackendTest, RefusalsComeAsInjected) {
  SimEncoderBackend backend(manual());
  backend.refuseLowLatency(VideoStatus::unsupported);
  EXPECT_EQ(backend.createSession({64, 64, true}).error(), VideoStatus::unsupported);
  auto fallback = backend.createSession({64, 64, false});
  ASSERT_TRUE(fallback);
  backend.refuseLowLatency(std::nullopt);

  backend.failSessionCreation(VideoStatus::allocationFailed, 2);
  EXPECT_EQ(backend.createSession({64, 64, true}).error(), VideoStatus::allocationFailed);
  EXPECT_EQ(backend.createSession({64, 64, true}).error(), VideoStatus::allocationFailed);
  auto session = backend.createSession({64, 64, true});
  ASSERT_TRUE(session);
  EXPECT_EQ(backend.createSession({63, 64, true}).error(), VideoStatus::badParameter);

  backend.failProperty("AverageBitRate", VideoStatus::badParameter);
  EXPECT_EQ((*session)->setProperty(AverageBitRate{1'000'000}), VideoStatus::badParameter);
  EXPECT_EQ((*session)->setProperty(AverageBitRate{1'000'000}), VideoStatus::ok);
  EXPECT_EQ((*session)->setProperty(AllowFrameReordering{true}), VideoStatus::unsupported);
  backend.failPrepare(VideoStatus::encodeFailed);
  EXPECT_EQ((*session)->prepareToEncode(), VideoStatus::encodeFailed);
  EXPECT_EQ((*session)->prepareToEncode(), VideoStatus::ok);

  const auto records = backend.sessions();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0].creationStatus, VideoStatus::unsupported);
  EXPECT_EQ(records[1].creationStatus, VideoStatus::ok);
  EXPECT_EQ(records[5].creationStatus, VideoStatus::badParameter);
  EXPECT_EQ(records[4].properties.size(), 3u);
  EXPECT_EQ(records[4].properties[0].status, VideoStatus::badParameter);
  EXPECT_EQ(backend.liveSessions(), 2u);
}

TEST(SimEncoderBackendTest, EncodeFailuresShowWhereAsked) {
  struct Case {
    SimFailureStage stage;
    VideoStatus submitStatus;
    std::size_t answers;
  };
  for (const Case& c : std::vector<Case>{{SimFailureStage::submit, VideoStatus::invalidSession, 1},
                                         {SimFailureStage::output, VideoStatus::ok, 3}}) {
    SimEncoderBackend backend(manual());
    auto session = backend.createSession({64, 64, true}).value();
    backend.failEncodes(VideoStatus::invalidSession, 2, c.stage);
    Answers answers;
    EXPECT_EQ(session->encode(picture(), at(0), at(1), false, answers.handler()), c.submitStatus);
    EXPECT_EQ(session->encode(picture(), at(1), at(1), false, answers.handler()), c.submitStatus);
    EXPECT_EQ(session->encode(picture(), at(2), at(1), false, answers.handler()), VideoStatus::ok);
    backend.deliverAll();
    ASSERT_EQ(answers.list.size(), c.answers);
    for (std::size_t i = 0; i + 1 < c.answers; ++i) {
      EXPECT_EQ(answers.list[i].status, VideoStatus::invalidSession);
      EXPECT_FALSE(answers.list[i].sample);
    }
    EXPECT_EQ(answers.list.back().status, VideoStatus::ok);
    EXPECT_TRUE(answers.list.back().sample);
    EXPECT_EQ(backend.frames()[0].submitStatus, c.submitStatus);
  }
}

TEST(SimEncoderBackendTest, ASessionErrorRepeatsForAsLongAsAsked) {
  FakeClock clock;
  SimEncoderBackend backend(manual(&clock));
  auto session = backend.createSession({64, 64, true}).value();
  backend.failEncodesFor(VideoStatus::invalidSession, 2.0);
  Answers answers;
  for (int i = 0; i < 20; ++i) {  // 0.125 s apart: 2.5 s
    ASSERT_EQ(session->encode(picture(), at(i), at(1), false, answers.handler()), VideoStatus::ok);
    clock.now += 0.125;
  }
  backend.deliverAll();
  ASSERT_EQ(answers.list.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(answers.list[i].status, i < 16 ? VideoStatus::invalidSession : VideoStatus::ok) << i;
  }
}

TEST(SimEncoderBackendTest, DroppedStuckAndEditedFrames) {
  SimEncoderBackend backend(manual());
  auto session = backend.createSession({64, 64, true}).value();
  Answers answers;
  backend.dropFrames(1);
  backend.holdFrames(1);  // the same first frame: dropped and never answered
  auto token = std::make_shared<int>(0);
  ASSERT_EQ(session->encode(picture(), at(0), at(1), false,
                            [&answers, token](VideoStatus s, std::optional<EncodedSample> e) {
                              answers.list.push_back({s, std::move(e), {}});
                            }),
            VideoStatus::ok);
  backend.dropFrames(1);
  ASSERT_EQ(session->encode(picture(), at(1), at(1), false, answers.handler()), VideoStatus::ok);
  backend.setSampleMutator([](EncodedSample& s) { s.decodeTime = MediaTime::invalid(); });
  ASSERT_EQ(session->encode(picture(), at(2), at(1), false, answers.handler()), VideoStatus::ok);

  EXPECT_EQ(backend.waitingAnswers(), 2u);  // the stuck one is not waiting to be delivered
  EXPECT_EQ(session->completeFrames(), VideoStatus::ok);  // manual: answers on this thread
  ASSERT_EQ(answers.list.size(), 2u);
  EXPECT_EQ(answers.list[0].status, VideoStatus::ok);
  EXPECT_FALSE(answers.list[0].sample);  // dropped
  ASSERT_TRUE(answers.list[1].sample);
  EXPECT_FALSE(answers.list[1].sample->decodeTime.isValid());

  EXPECT_EQ(token.use_count(), 2);  // the stuck frame's handler is still inside
  session->invalidate();
  EXPECT_EQ(token.use_count(), 1);  // and is let go uncalled
  EXPECT_EQ(answers.list.size(), 2u);
}

TEST(SimEncoderBackendTest, WorkerDeliveryAnswersInOrderOffTheCallersThread) {
  SimEncoderBackend backend;
  auto session = backend.createSession({64, 64, true}).value();
  std::mutex mutex;
  std::vector<Answer> answers;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(session->encode(picture(), at(i), at(1), false,
                              [&](VideoStatus s, std::optional<EncodedSample> e) {
                                std::lock_guard lock(mutex);
                                answers.push_back({s, std::move(e), std::this_thread::get_id()});
                              }),
              VideoStatus::ok);
  }
  ASSERT_EQ(session->completeFrames(), VideoStatus::ok);
  std::lock_guard lock(mutex);
  ASSERT_EQ(answers.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(answers[i].sample->presentationTime, at(static_cast<int>(i)));
    EXPECT_NE(answers[i].thread, std::this_thread::get_id());
  }
}

TEST(SimEncoderBackendTest, InvalidateEndsEverything) {
  SimEncoderBackend backend(manual());
  auto session = backend.createSession({64, 64, true}).value();
  Answers answers;
  ASSERT_EQ(session->encode(picture(), at(0), at(1), false, answers.handler()), VideoStatus::ok);
  session->invalidate();
  EXPECT_EQ(backend.deliverAll(), 0u);
  EXPECT_EQ(answers.list.size(), 0u);
  EXPECT_EQ(session->encode(picture(), at(1), at(1), false, answers.handler()), VideoStatus::invalidSession);
  EXPECT_EQ(session->setProperty(RealTime{true}), VideoStatus::invalidSession);
  EXPECT_EQ(session->completeFrames(), VideoStatus::invalidSession);
  EXPECT_EQ(session->encoderIdentity().error(), VideoStatus::invalidSession);
  EXPECT_EQ(backend.liveSessions(), 0u);
  EXPECT_TRUE(backend.sessions()[0].invalidated);
}

}  // namespace
}  // namespace tavrel
