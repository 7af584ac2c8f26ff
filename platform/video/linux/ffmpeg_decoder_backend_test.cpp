#include "platform/video/linux/ffmpeg_decoder_backend.h"

#include <gtest/gtest.h>

#include <future>
#include <random>

#include "platform/video/hevc_nal_units.h"
#include "platform/video/linux/real_codec_test_support.h"
#include "platform/video/linux/x265_encoder_backend.h"

namespace tavrel {
namespace {

using testing::AnswerLog;
using testing::timingOf;

class FfmpegDecoderBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    X265EncoderBackend encoder;
    clip_ = new testing::Clip(testing::encodeClip(encoder, 320, 180, 8));
    ASSERT_EQ(clip_->samples.size(), 8u);
  }
  static void TearDownTestSuite() {
    delete clip_;
    clip_ = nullptr;
  }

  std::unique_ptr<DecoderSession> openSession(DecoderSessionOptions options = {}) {
    auto format = backend_.makeFormatDescription(clip_->samples[0].parameterSets);
    EXPECT_TRUE(format.has_value());
    auto session = backend_.createSession(*format, options);
    EXPECT_TRUE(session.has_value());
    return session ? std::move(*session) : nullptr;
  }

  static const EncodedSample& sample(int i) { return clip_->samples[static_cast<std::size_t>(i)]; }
  static Bytes bytesOf(int i) { return sample(i).data.toBytes(); }

  FfmpegDecoderBackend backend_;
  static testing::Clip* clip_;
};

testing::Clip* FfmpegDecoderBackendTest::clip_ = nullptr;

// Where the first NAL unit's payload starts (behind its length and 2-byte header).
constexpr std::size_t kFirstPayload = hevc::kLengthPrefixSize + 2;

TEST_F(FfmpegDecoderBackendTest, MalformedFramingIsRefusedBeforeTheDecoderSeesIt) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Bytes key = bytesOf(0);
  const auto edited = [&](auto edit) {
    Bytes b = key;
    edit(b);
    return b;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"length one past the end", edited([](Bytes& b) { b[3] = static_cast<std::uint8_t>(b[3] + 1); })},
      {"huge length", edited([](Bytes& b) { b[0] = b[1] = b[2] = b[3] = 0xff; })},
      {"cut in half", Bytes(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(key.size() / 2))},
      {"two stray bytes after the last unit", edited([](Bytes& b) { b.insert(b.end(), {0, 0}); })},
      {"zero length", edited([](Bytes& b) { b.insert(b.end(), {0, 0, 0, 0}); })},
      {"forbidden bit", edited([](Bytes& b) { b[hevc::kLengthPrefixSize] |= 0x80; })},
      {"one-byte unit", edited([](Bytes& b) { b.insert(b.end(), {0, 0, 0, 1, 0x02}); })},
  };
  auto session = openSession();
  ASSERT_TRUE(session);
  AnswerLog<DecodedPicture> log;
  for (const Case& c : cases) {
    EXPECT_EQ(session->decode(c.bytes, timingOf(sample(0)), log.handler()), VideoStatus::badData) << c.name;
  }
  ASSERT_EQ(session->waitForPendingFrames(), VideoStatus::ok);
  EXPECT_EQ(log.size(), 0u);

  // The session is unharmed: the intact stream still decodes.
  ASSERT_EQ(session->decode(sample(0).data, timingOf(sample(0)), log.handler()), VideoStatus::ok);
  ASSERT_EQ(session->waitForPendingFrames(), VideoStatus::ok);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.answers()[0].first, VideoStatus::ok);
}

TEST_F(FfmpegDecoderBackendTest, DamagedPicturesAreReportedNotShown) {
  struct Case {
    const char* name;
    bool keyFirst;  // decode the key frame before the damaged one
    int frame;
    std::function<void(Bytes&)> damage;
  };
  const std::vector<Case> cases = {
      {"slice header zeroed", true, 1,
       [](Bytes& b) { std::fill(b.begin() + kFirstPayload, b.begin() + kFirstPayload + 8, 0); }},
      {"key frame slice header zeroed", false, 0,
       [](Bytes& b) { std::fill(b.begin() + kFirstPayload, b.begin() + kFirstPayload + 8, 0); }},
      {"delta frame without its key frame", false, 1, [](Bytes&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = openSession();
    ASSERT_TRUE(session);
    AnswerLog<DecodedPicture> log;
    if (c.keyFirst) {
      ASSERT_EQ(session->decode(sample(0).data, timingOf(sample(0)), log.handler()), VideoStatus::ok);
    }
    Bytes damaged = bytesOf(c.frame);
    c.damage(damaged);
    const VideoStatus submitted = session->decode(damaged, timingOf(sample(c.frame)), log.handler());
    ASSERT_EQ(session->waitForPendingFrames(), VideoStatus::ok);
    const auto answers = log.answers();
    const std::size_t damagedAnswers = c.keyFirst ? 1 : 0;
    if (submitted == VideoStatus::ok) {
      ASSERT_EQ(answers.size(), damagedAnswers + 1);
      EXPECT_NE(answers.back().first, VideoStatus::ok);
      EXPECT_FALSE(answers.back().second.has_value());
    } else {
      EXPECT_EQ(answers.size(), damagedAnswers);
    }
  }
}

TEST_F(FfmpegDecoderBackendTest, AFailureBreaksTheChainUntilTheNextKeyFrame) {
  auto session = openSession();
  ASSERT_TRUE(session);
  AnswerLog<DecodedPicture> log;
  Bytes damaged = bytesOf(1);
  std::fill(damaged.begin() + kFirstPayload, damaged.begin() + kFirstPayload + 8, 0);
  const std::vector<std::pair<ByteView, int>> stream = {
      {sample(0).data, 0}, {damaged, 1}, {sample(2).data, 2}, {sample(0).data, 0}, {sample(1).data, 1}};
  std::size_t submitted = 0;
  for (const auto& [bytes, frame] : stream) {
    if (session->decode(bytes, timingOf(sample(frame)), log.handler()) == VideoStatus::ok) ++submitted;
  }
  ASSERT_EQ(session->waitForPendingFrames(), VideoStatus::ok);
  const auto answers = log.answers();
  ASSERT_EQ(answers.size(), submitted);
  ASSERT_GE(answers.size(), 4u);
  const auto okAt = [&](std::size_t fromEnd) { return answers[answers.size() - fromEnd].first == VideoStatus::ok; };
  EXPECT_TRUE(answers.front().first == VideoStatus::ok);  // the key frame
  EXPECT_FALSE(okAt(3));                                   // the intact delta frame behind the damage
  EXPECT_TRUE(okAt(2));                                    // the key frame again
  EXPECT_TRUE(okAt(1));                                    // and what follows it
}

TEST_F(FfmpegDecoderBackendTest, RandomDamageNeverCrashesAndEveryFrameIsAnswered) {
  std::mt19937 random(20240611);
  auto session = openSession();
  ASSERT_TRUE(session);
  AnswerLog<DecodedPicture> log;
  std::size_t accepted = 0;
  for (int round = 0; round < 60; ++round) {
    // An intact key frame first, so that the damaged frame reaches the decoder.
    ASSERT_EQ(session->decode(sample(0).data, timingOf(sample(0)), log.handler()), VideoStatus::ok);
    ++accepted;
    const int frame = round % 8;
    Bytes bytes = bytesOf(frame);
    // Scribble over payload bytes only, so that the framing stays valid.
    const int scribbles = 1 + static_cast<int>(random() % 16);
    for (int i = 0; i < scribbles; ++i) {
      const std::size_t at = kFirstPayload + random() % (bytes.size() - kFirstPayload);
      bytes[at] = static_cast<std::uint8_t>(random());
    }
    if (session->decode(bytes, timingOf(sample(frame)), log.handler()) == VideoStatus::ok) ++accepted;
  }
  ASSERT_EQ(session->waitForPendingFrames(), VideoStatus::ok);
  EXPECT_EQ(log.size(), accepted);
  for (const auto& [status, picture] : log.answers()) {
    if (picture) {
      EXPECT_EQ(status, VideoStatus::ok);
      EXPECT_EQ(picture->picture->width(), 320);
    }
  }
}

TEST_F(FfmpegDecoderBackendTest, ParameterSetsAreCheckedBeforeUse) {
  struct Case {
    const char* name;
    std::vector<Bytes> sets;
    VideoStatus status;
  };
  const auto& good = sample(0).parameterSets;
  const std::vector<Case> cases = {
      {"none", {}, VideoStatus::badParameter},
      {"an empty one", {good[0], Bytes{}, good[2]}, VideoStatus::badParameter},
      {"a slice instead of a PPS", {good[0], good[1], Bytes{0x02, 0x01, 0xaa}}, VideoStatus::badData},
      {"no NAL header", {Bytes{0x40}}, VideoStatus::badData},
  };
  for (const Case& c : cases) {
    const auto format = backend_.makeFormatDescription(c.sets);
    ASSERT_FALSE(format.has_value()) << c.name;
    EXPECT_EQ(format.error(), c.status) << c.name;
  }

  // More than three: the first three are used.
  std::vector<Bytes> four = good;
  four.push_back(good[2]);
  const auto format = backend_.makeFormatDescription(four);
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ(format->parameterSets, good);

  // Sets with valid headers but nonsense inside give no picture, whichever step notices.
  const std::vector<Bytes> nonsense = {Bytes{0x40, 0x01, 0xff, 0xff, 0xff}, Bytes{0x42, 0x01, 0xff, 0xff, 0xff},
                                       Bytes{0x44, 0x01, 0xff, 0xff}};
  const auto badFormat = backend_.makeFormatDescription(nonsense);
  ASSERT_TRUE(badFormat.has_value());
  auto session = backend_.createSession(*badFormat, {});
  if (session) {
    AnswerLog<DecodedPicture> log;
    const VideoStatus submitted = (*session)->decode(sample(0).data, timingOf(sample(0)), log.handler());
    ASSERT_EQ((*session)->waitForPendingFrames(), VideoStatus::ok);
    if (submitted == VideoStatus::ok) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_FALSE(log.answers()[0].second.has_value());
    }
  } else {
    EXPECT_EQ(session.error(), VideoStatus::badData);
  }
}

TEST_F(FfmpegDecoderBackendTest, PicturesComeInTheAskedLayoutWithTheirTimes) {
  for (PixelFormat format : {PixelFormat::nv12, PixelFormat::i420}) {
    auto session = openSession({format});
    ASSERT_TRUE(session);
    AnswerLog<DecodedPicture> log;
    for (int i = 0; i < 8; ++i) {
      DecodeTiming timing = timingOf(sample(i));
      timing.presentationTime = MediaTime::make(1000 + i * 10, 600);
      ASSERT_EQ(session->decode(sample(i).data, timing, log.handler()), VideoStatus::ok);
    }
    ASSERT_EQ(session->waitForPendingFrames(), VideoStatus::ok);
    const auto answers = log.answers();
    ASSERT_EQ(answers.size(), 8u);
    for (int i = 0; i < 8; ++i) {
      const auto& picture = answers[static_cast<std::size_t>(i)].second;
      ASSERT_TRUE(picture.has_value());
      EXPECT_EQ(picture->presentationTime, MediaTime::make(1000 + i * 10, 600));
      EXPECT_EQ(picture->picture->format(), format);
      EXPECT_EQ(picture->picture->width(), 320);
      EXPECT_EQ(picture->picture->height(), 180);
      auto reference = PixelBuffer::make(format, 320, 180);
      drawTestPattern(*reference, i);
      EXPECT_GT(lumaPsnr(*picture->picture, *reference), 30.0);
    }
  }
}

TEST_F(FfmpegDecoderBackendTest, SamplesAfterStillnessAreDecodedWithTheCoresAwake) {
  struct Case {
    std::optional<std::chrono::milliseconds> stillness;
    std::uint64_t holds;  // for four samples, each handed over once the one before is decoded
  };
  const Case cases[] = {{std::chrono::hours(1), 1}, {std::chrono::milliseconds(0), 4}};
  for (const Case& c : cases) {
    FfmpegDecoderBackend backend({.stillness = c.stillness});
    auto session = backend.createSession(*backend.makeFormatDescription(sample(0).parameterSets), {}).value();
    AnswerLog<DecodedPicture> log;
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(session->decode(sample(i).data, timingOf(sample(i)), log.handler()), VideoStatus::ok);
      ASSERT_EQ(session->waitForPendingFrames(), VideoStatus::ok);
    }
    ASSERT_EQ(log.size(), 4u);
    for (const auto& [status, picture] : log.answers()) EXPECT_EQ(status, VideoStatus::ok);
    EXPECT_EQ(backend.wakefulCores()->holdsTaken(), c.holds) << c.stillness->count() << " ms";
  }
  EXPECT_FALSE(FfmpegDecoderBackend({.stillness = std::nullopt}).wakefulCores()) << "turned off";
}

// Pictures let go by their receivers are written again for later frames: each one must
// still show only its own frame, whether it reuses a buffer or not.
TEST_F(FfmpegDecoderBackendTest, PicturesLetGoAndPicturesKeptBothShowTheirOwnFrame) {
  for (PixelFormat format : {PixelFormat::nv12, PixelFormat::i420}) {
    auto session = openSession({format});
    ASSERT_TRUE(session);
    std::shared_ptr<const PixelBuffer> kept;
    for (int i = 0; i < 8; ++i) {
      AnswerLog<DecodedPicture> log;
      ASSERT_EQ(session->decode(sample(i).data, timingOf(sample(i)), log.handler()), VideoStatus::ok);
      ASSERT_EQ(session->waitForPendingFrames(), VideoStatus::ok);
      const auto answers = log.answers();
      ASSERT_EQ(answers.size(), 1u);
      ASSERT_TRUE(answers[0].second.has_value());
      auto reference = PixelBuffer::make(format, 320, 180);
      drawTestPattern(*reference, i);
      EXPECT_GT(lumaPsnr(*answers[0].second->picture, *reference), 30.0) << "frame " << i;
      if (i == 2) kept = answers[0].second->picture;
    }
    auto reference = PixelBuffer::make(format, 320, 180);
    drawTestPattern(*reference, 2);
    EXPECT_GT(lumaPsnr(*kept, *reference), 30.0) << "the picture kept since frame 2";
  }
}

TEST_F(FfmpegDecoderBackendTest, InvalidateAndWaitingBehaveFromAnyThread) {
  auto session = openSession();
  ASSERT_TRUE(session);
  std::promise<VideoStatus> waitFromHandler;
  std::promise<void> invalidated;
  int laterAnswers = 0;
  ASSERT_EQ(session->decode(sample(0).data, timingOf(sample(0)),
                            [&](VideoStatus, std::optional<DecodedPicture>) {
                              waitFromHandler.set_value(session->waitForPendingFrames());
                            }),
            VideoStatus::ok);
  EXPECT_EQ(waitFromHandler.get_future().get(), VideoStatus::wouldDeadlock);

  std::promise<void> submitted;
  std::shared_future<void> allSubmitted = submitted.get_future().share();
  for (int i = 1; i < 8; ++i) {
    ASSERT_EQ(session->decode(sample(i).data, timingOf(sample(i)),
                              [&, i](VideoStatus, std::optional<DecodedPicture>) {
                                if (i == 1) {
                                  allSubmitted.wait();
                                  session->invalidate();
                                  invalidated.set_value();
                                } else {
                                  ++laterAnswers;
                                }
                              }),
              VideoStatus::ok);
  }
  submitted.set_value();
  invalidated.get_future().get();
  EXPECT_EQ(session->decode(sample(2).data, timingOf(sample(2)), [](auto, auto) {}), VideoStatus::invalidSession);
  EXPECT_EQ(session->waitForPendingFrames(), VideoStatus::invalidSession);
  session.reset();
  EXPECT_EQ(laterAnswers, 0);
}

}  // namespace
}  // namespace tavrel
