#include "platform/video/sim/sim_decoder_backend.h"

#include <gtest/gtest.h>

#include "platform/video/hevc_nal_units.h"
#include "platform/video/sim/sim_encoder_backend.h"

namespace tavrel {
namespace {

struct Answers {
  std::vector<std::pair<VideoStatus, std::optional<DecodedPicture>>> list;
  DecodeHandler handler() {
    return [this](VideoStatus status, std::optional<DecodedPicture> picture) {
      list.emplace_back(status, std::move(picture));
    };
  }
};

std::vector<EncodedSample> simSamples(int width, int height, int count) {
  SimEncoderBackend encoder({SimDelivery::manual, nullptr, 2'000'000});
  auto session = encoder.createSession({width, height, true}).value();
  std::vector<EncodedSample> samples;
  for (int i = 0; i < count; ++i) {
    session->encode(PixelBuffer::make(PixelFormat::nv12, 16, 16), MediaTime::make(i * 10, 600),
                    MediaTime::make(10, 600), false,
                    [&](VideoStatus, std::optional<EncodedSample> s) { samples.push_back(std::move(*s)); });
  }
  encoder.deliverAll();
  return samples;
}

DecodeTiming timing(const EncodedSample& s) { return {s.presentationTime, s.decodeTime, s.duration}; }

TEST(SimDecoderBackendTest, DecodesSimulatedSamplesIntoNumberedPictures) {
  const auto samples = simSamples(320, 180, 4);
  SimDecoderBackend backend({SimDelivery::manual, 64, 64});
  auto format = backend.makeFormatDescription(samples[0].parameterSets).value();
  auto session = backend.createSession(format, {PixelFormat::i420}).value();
  Answers answers;
  for (const auto& s : samples) ASSERT_EQ(session->decode(s.data, timing(s), answers.handler()), VideoStatus::ok);
  EXPECT_EQ(session->waitForPendingFrames(), VideoStatus::ok);
  ASSERT_EQ(answers.list.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& picture = answers.list[i].second;
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->picture->width(), 320);
    EXPECT_EQ(picture->picture->height(), 180);
    EXPECT_EQ(picture->picture->format(), PixelFormat::i420);
    EXPECT_EQ(picture->picture->plane(0)[0], i);
    EXPECT_EQ(picture->presentationTime, samples[i].presentationTime);
  }
  const auto frames = backend.frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(frames[0].containsKeyFrame);
  EXPECT_FALSE(frames[1].containsKeyFrame);
  EXPECT_EQ(frames[1].bytes, samples[1].data.size());
  EXPECT_EQ(backend.sessions()[0].waitCalls, 1);

  // Parameter sets of another origin give the default size.
  auto other = backend.createSession({{Bytes{0x40, 0x01}, Bytes{0x42, 0x01, 0x01}}, 4}, {}).value();
  ASSERT_EQ(other->decode(samples[0].data, timing(samples[0]), answers.handler()), VideoStatus::ok);
  backend.deliverAll();
  EXPECT_EQ(answers.list.back().second->picture->width(), 64);
}

TEST(SimDecoderBackendTest, ChecksSamplesAsTheRealDecoderDoes) {
  SimDecoderBackend backend({SimDelivery::manual, 64, 64});
  auto session = backend.createSession({{Bytes{0x42, 0x01}}, 4}, {}).value();
  Answers answers;
  for (const Bytes& bad : std::vector<Bytes>{{}, {0, 0, 0, 9, 0x02, 0x01}, {0, 0, 0, 0}, {0, 0, 0, 2, 0x82, 0x01}}) {
    EXPECT_EQ(session->decode(bad, {}, answers.handler()), VideoStatus::badData);
  }
  backend.deliverAll();
  EXPECT_TRUE(answers.list.empty());
  EXPECT_EQ(backend.frames().size(), 4u);
  EXPECT_EQ(backend.frames()[0].submitStatus, VideoStatus::badData);
}

TEST(SimDecoderBackendTest, FailuresDropsAndStuckFramesComeAsInjected) {
  const auto samples = simSamples(64, 64, 6);
  SimDecoderBackend backend({SimDelivery::manual, 64, 64});
  backend.failFormatDescription(VideoStatus::badData);
  EXPECT_EQ(backend.makeFormatDescription(samples[0].parameterSets).error(), VideoStatus::badData);
  const auto format = backend.makeFormatDescription(samples[0].parameterSets).value();
  backend.failSessionCreation(VideoStatus::allocationFailed);
  EXPECT_EQ(backend.createSession(format, {}).error(), VideoStatus::allocationFailed);
  auto session = backend.createSession(format, {}).value();

  Answers answers;
  backend.failDecodes(VideoStatus::decodeFailed, 1, SimFailureStage::submit);
  EXPECT_EQ(session->decode(samples[0].data, timing(samples[0]), answers.handler()), VideoStatus::decodeFailed);
  backend.failDecodes(VideoStatus::decodeFailed, 1, SimFailureStage::output);
  EXPECT_EQ(session->decode(samples[1].data, timing(samples[1]), answers.handler()), VideoStatus::ok);
  backend.dropPictures(1);
  EXPECT_EQ(session->decode(samples[2].data, timing(samples[2]), answers.handler()), VideoStatus::ok);
  backend.holdFrames(1);
  EXPECT_EQ(session->decode(samples[3].data, timing(samples[3]), answers.handler()), VideoStatus::ok);
  EXPECT_EQ(session->decode(samples[4].data, timing(samples[4]), answers.handler()), VideoStatus::ok);

  EXPECT_EQ(backend.waitingAnswers(), 3u);
  EXPECT_EQ(backend.deliver(1), 1u);
  ASSERT_EQ(answers.list.size(), 1u);
  EXPECT_EQ(answers.list[0].first, VideoStatus::decodeFailed);
  EXPECT_FALSE(answers.list[0].second);
  EXPECT_EQ(session->waitForPendingFrames(), VideoStatus::ok);  // the stuck frame is not waited for
  ASSERT_EQ(answers.list.size(), 3u);
  EXPECT_EQ(answers.list[1].first, VideoStatus::ok);
  EXPECT_FALSE(answers.list[1].second);  // dropped picture
  EXPECT_EQ(answers.list[2].second->picture->plane(0)[0], 4);

  session->invalidate();
  EXPECT_EQ(answers.list.size(), 3u);
  EXPECT_EQ(session->decode(samples[5].data, timing(samples[5]), answers.handler()), VideoStatus::invalidSession);
  EXPECT_EQ(backend.liveSessions(), 0u);
}

}  // namespace
}  // namespace tavrel
