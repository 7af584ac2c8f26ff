// The decoder on real HEVC: streams made by the encoder with x265, decoded with FFmpeg. The
// decoder queue runs in virtual time; only the session's own thread is real.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "base/thread_pool.h"
#include "core/media/h265_decoder.h"
#include "core/media/h265_decoder_test_support.h"
#include "core/media/h265_encoder.h"
#include "platform/video/hevc_nal_units.h"
#include "platform/video/linux/ffmpeg_decoder_backend.h"
#include "platform/video/linux/x265_encoder_backend.h"
#include "platform/video/test_pattern.h"

namespace tavrel {
namespace {

using testing::DecoderRig;
using testing::LogCapture;

constexpr int kWidth = 352;
constexpr int kHeight = 192;
constexpr int kFrames = 120;
constexpr double kFrameSeconds = 1 / 60.0;

// 120 frames of the moving test picture, key frames at 0, 30 and 60, as the host sends them.
const std::vector<VideoFrameData>& stream() {
  static const std::vector<VideoFrameData> frames = [] {
    ThreadPool pool(2);
    testing::EncoderOutputs outputs;
    auto encoder = H265Encoder::make(std::make_shared<X265EncoderBackend>(), pool);
    encoder->setCallbacks(outputs.callbacks());
    EXPECT_TRUE(encoder->configure(kWidth, kHeight, 1.0).has_value());
    encoder->start();
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_TRUE(outputs.waitForFrames(static_cast<std::size_t>(std::max(0, i - H265Encoder::maxFramesInFlight + 1))));
      if (i == 30 || i == 60) {
        EXPECT_TRUE(outputs.waitForFrames(static_cast<std::size_t>(i)));
        encoder->requestKeyFrame();
      }
      auto buffer = encoder->checkoutBuffer();
      drawTestPattern(*buffer, i);
      encoder->encodeOwned(std::move(buffer), MediaTime::make(i * 10, 600), MediaTime::make(10, 600), 0, 0, kWidth,
                           kHeight);
    }
    EXPECT_TRUE(outputs.waitForFrames(kFrames));
    encoder->stop();
    encoder->pause();
    return outputs.frames;
  }();
  return frames;
}

// 120 frames as the session codes them on its own cadence, scaled down: a key frame every 30
// frames, and one asked for at 65, after which the cadence counts from it.
constexpr int kKeyFrameInterval = 30;
constexpr int kForcedKey = 65;

const std::vector<VideoFrameData>& periodicStream() {
  static const std::vector<VideoFrameData> frames = [] {
    X265EncoderBackend backend({.followMachineSpeed = false});
    auto session = backend.createSession({kWidth, kHeight, true}).value();
    EXPECT_EQ(session->setProperty(encoder_property::MaxKeyFrameInterval{kKeyFrameInterval}), VideoStatus::ok);
    std::mutex mutex;
    std::vector<VideoFrameData> out;
    for (int i = 0; i < kFrames; ++i) {
      auto picture = PixelBuffer::make(PixelFormat::i420, kWidth, kHeight);
      drawTestPattern(*picture, i);
      const auto handler = [&](VideoStatus status, std::optional<EncodedSample> sample) {
        EXPECT_EQ(status, VideoStatus::ok);
        if (!sample) return;
        VideoFrameData frame;
        frame.isKeyFrame = sample->isKeyFrame;
        if (frame.isKeyFrame) frame.parameterSets = sample->parameterSets;
        frame.bufferData = sample->data;
        frame.presentationTime = frame.decodeTime = sample->presentationTime.seconds();
        frame.duration = kFrameSeconds;
        frame.width = kWidth;
        frame.height = kHeight;
        std::lock_guard lock(mutex);
        out.push_back(std::move(frame));
      };
      EXPECT_EQ(session->encode(picture, MediaTime::make(i * 10, 600), MediaTime::make(10, 600), i == kForcedKey,
                                handler),
                VideoStatus::ok);
    }
    EXPECT_EQ(session->completeFrames(), VideoStatus::ok);
    session->invalidate();
    return out;
  }();
  return frames;
}

int frameIndex(const VideoFrameData& frame) { return static_cast<int>(std::lround(frame.presentationTime * 60)); }

double psnrAgainstSource(const PixelBuffer& picture, int index) {
  auto reference = PixelBuffer::make(PixelFormat::nv12, kWidth, kHeight);
  drawTestPattern(*reference, index);
  return lumaPsnr(picture, *reference);
}

// Decoded pictures by frame index.
std::map<int, std::shared_ptr<const PixelBuffer>> decodedByIndex(const testing::DecoderOutputs& outputs) {
  std::map<int, std::shared_ptr<const PixelBuffer>> out;
  for (const auto& d : outputs.decoded()) {
    EXPECT_EQ(d.presentationTime, MediaTime::make(frameIndex(d.frame) * 10, 600));
    out[frameIndex(d.frame)] = d.picture;
  }
  return out;
}

class H265DecoderStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(stream().size(), static_cast<std::size_t>(kFrames));
    std::vector<int> keys;
    for (const auto& frame : stream()) {
      if (frame.isKeyFrame) keys.push_back(frameIndex(frame));
    }
    ASSERT_EQ(keys, (std::vector<int>{0, 30, 60}));
  }

  // Frames arriving one by one at 60 per second.
  void feed(int from, int to, const std::function<VideoFrameData(const VideoFrameData&)>& alter = nullptr) {
    for (int i = from; i < to; ++i) {
      const VideoFrameData& frame = stream()[static_cast<std::size_t>(i)];
      rig.decoder->decode(alter ? alter(frame) : frame);
      ASSERT_TRUE(rig.settle()) << "frame " << i;
      scheduler.advance(kFrameSeconds);
    }
  }

  ManualScheduler scheduler;
  DecoderRig rig{scheduler, std::make_shared<FfmpegDecoderBackend>()};
};

TEST_F(H265DecoderStreamTest, EveryFrameOfAnEncodedStreamComesBackClose) {
  rig.decoder->expectBurst(kFrames);  // all at once: none of them is shed
  for (const auto& frame : stream()) rig.decoder->decode(frame);
  ASSERT_TRUE(rig.settle());

  EXPECT_TRUE(rig.outputs.errors().empty());
  EXPECT_EQ(rig.outputs.dropped(), 0);
  EXPECT_EQ(rig.outputs.needKeyframe(), 0);
  EXPECT_EQ(rig.outputs.submitted(), kFrames);
  const auto decoded = rig.outputs.decoded();
  ASSERT_EQ(decoded.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    const auto& d = decoded[static_cast<std::size_t>(i)];
    ASSERT_EQ(frameIndex(d.frame), i);  // in order
    ASSERT_TRUE(d.picture->sameLayout(PixelFormat::nv12, kWidth, kHeight));
    EXPECT_GT(psnrAgainstSource(*d.picture, i), 30.0) << "frame " << i;
  }
}

TEST_F(H265DecoderStreamTest, JoiningMidStreamWaitsForTheNextKeyFrame) {
  LogCapture log;
  feed(1, 60);
  EXPECT_EQ(rig.outputs.needKeyframe(), 1);  // 28 drops inside half a second ask no more
  EXPECT_EQ(rig.outputs.dropped(), 28);
  EXPECT_TRUE(rig.outputs.errors().empty());
  const auto pictures = decodedByIndex(rig.outputs);
  ASSERT_EQ(pictures.size(), 30u);
  EXPECT_EQ(pictures.begin()->first, 30);
  for (const auto& [index, picture] : pictures) EXPECT_GT(psnrAgainstSource(*picture, index), 30.0) << index;
  const auto ended = log.lines("Tavrel:decoder keyframe wait ENDED");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0].ends_with(" armed=blocked dropped=28 asks=0 behind=0")) << ended[0];
}

TEST_F(H265DecoderStreamTest, DamagedFramesGiveErrorsAndTheNextKeyFrameRecovers) {
  // Cut in the middle: a length prefix then runs past the end.
  const auto truncate = [](const VideoFrameData& frame) {
    VideoFrameData cut = frame;
    cut.bufferData = frame.bufferData.slice(0, frame.bufferData.size() / 2);
    return cut;
  };
  // The framing stays intact; the slice data behind the headers is scrambled.
  const auto scramble = [](const VideoFrameData& frame) {
    Bytes bytes = frame.bufferData.toBytes();
    std::size_t at = 0;
    while (at + hevc::kLengthPrefixSize <= bytes.size()) {
      const std::size_t length = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                                 (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
      const std::size_t begin = at + hevc::kLengthPrefixSize;
      for (std::size_t k = begin + 6; k < begin + length && k < bytes.size(); ++k) bytes[k] ^= 0x5a;
      at = begin + length;
    }
    VideoFrameData damaged = frame;
    damaged.bufferData = ByteBuffer(std::move(bytes));
    return damaged;
  };
  // Framing that is valid but carries nothing the decoder knows.
  const auto garbage = [](const VideoFrameData& frame) {
    Bytes bytes;
    Bytes nal{0x02, 0x01};
    for (int k = 0; k < 300; ++k) nal.push_back(static_cast<std::uint8_t>(k * 37 + 11));
    hevc::appendLengthPrefixed(bytes, nal);
    VideoFrameData junk = frame;
    junk.bufferData = ByteBuffer(std::move(bytes));
    return junk;
  };

  feed(0, 10);
  feed(10, 11, truncate);
  ASSERT_EQ(rig.outputs.errors(), (std::vector<H265DecoderError>{H265DecoderError::decodingFailed(-13006)}));
  EXPECT_TRUE(rig.decoder->isAwaitingKeyframe());
  feed(11, 30);  // dropped: they need the frames before them
  feed(30, 40);
  EXPECT_FALSE(rig.decoder->isAwaitingKeyframe());
  feed(40, 41, scramble);
  feed(41, 45);
  feed(45, 46, garbage);
  feed(46, 60);
  feed(60, 61, scramble);  // even the next key frame
  feed(61, 90, garbage);
  feed(90, 120);  // no sound key frame comes: whatever the decoder makes of these, it answers

  const auto pictures = decodedByIndex(rig.outputs);
  for (int i = 0; i < 40; ++i) {
    if (i >= 10 && i < 30) {
      EXPECT_FALSE(pictures.contains(i)) << i;
      continue;
    }
    ASSERT_TRUE(pictures.contains(i)) << i;
    EXPECT_GT(psnrAgainstSource(*pictures.at(i), i), 30.0) << i;
  }
  EXPECT_EQ(rig.decoder->framesInFlight(), 0);
}

// The session's periodic key frames are what a decoder that joins late, or that lost data,
// starts again from without waiting for its ask: a decoder that has the first decodes straight
// through them, and one that joins in the middle of the stream shows every picture from the
// next periodic key frame on.
TEST(H265DecoderPeriodicKeyFrameTest, AJoiningDecoderStartsAtTheNextPeriodicKeyFrame) {
  const auto& stream = periodicStream();
  ASSERT_EQ(stream.size(), static_cast<std::size_t>(kFrames));
  std::vector<int> keys;
  for (const auto& frame : stream) {
    if (frame.isKeyFrame) keys.push_back(frameIndex(frame));
  }
  ASSERT_EQ(keys, (std::vector<int>{0, kKeyFrameInterval, 2 * kKeyFrameInterval, kForcedKey,
                                    kForcedKey + kKeyFrameInterval}));

  for (const int joinAt : {0, kKeyFrameInterval + 1}) {
    SCOPED_TRACE(::testing::Message() << "joining at " << joinAt);
    ManualScheduler scheduler;
    DecoderRig rig{scheduler, std::make_shared<FfmpegDecoderBackend>()};
    for (int i = joinAt; i < kFrames; ++i) {
      rig.decoder->decode(stream[static_cast<std::size_t>(i)]);
      ASSERT_TRUE(rig.settle()) << "frame " << i;
      scheduler.advance(kFrameSeconds);
    }
    EXPECT_TRUE(rig.outputs.errors().empty());
    const int firstDecoded = joinAt == 0 ? 0 : 2 * kKeyFrameInterval;
    const auto pictures = decodedByIndex(rig.outputs);
    ASSERT_EQ(pictures.size(), static_cast<std::size_t>(kFrames - firstDecoded));
    EXPECT_EQ(pictures.begin()->first, firstDecoded);
    for (const auto& [index, picture] : pictures) EXPECT_GT(psnrAgainstSource(*picture, index), 30.0) << index;
  }
}

}  // namespace
}  // namespace tavrel
