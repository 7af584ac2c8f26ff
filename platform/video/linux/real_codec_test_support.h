#pragma once

// Helpers shared by the tests of the real codec backends (header only: not part of the
// library).

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/video/decoder_backend.h"
#include "platform/video/encoder_backend.h"
#include "platform/video/test_pattern.h"

namespace tavrel::testing {

// Collects the answers of a session's handlers, which run on its own thread.
template <typename Result>
class AnswerLog {
 public:
  auto handler() {
    return [this](VideoStatus status, std::optional<Result> result) {
      std::lock_guard lock(mutex_);
      answers_.emplace_back(status, std::move(result));
    };
  }
  std::vector<std::pair<VideoStatus, std::optional<Result>>> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<VideoStatus, std::optional<Result>>> answers_;
};

inline std::vector<EncoderProperty> lowLatencyProperties(std::int64_t bitsPerSecond, std::int32_t frameRate = 60) {
  using namespace encoder_property;
  return {RealTime{true},
          AllowFrameReordering{false},
          ExpectedFrameRate{frameRate},
          MaxKeyFrameInterval{600},
          MaxKeyFrameIntervalDuration{10.0},
          ProfileLevel{},
          AverageBitRate{bitsPerSecond},
          DataRateLimits{static_cast<double>(bitsPerSecond) * 1.5 / 8.0, 1.0}};
}

inline std::shared_ptr<PixelBuffer> patternPicture(PixelFormat format, int width, int height, int index,
                                                   TestPatternKind kind = TestPatternKind::smooth) {
  auto picture = PixelBuffer::make(format, width, height);
  drawTestPattern(*picture, index, kind);
  return picture;
}

inline MediaTime frameTime(int index, int frameRate = 60) { return MediaTime::make(index * (600 / frameRate), 600); }

// An encoded clip of the smooth pattern (NV12 sources), frames at 60 per second.
struct Clip {
  std::vector<std::shared_ptr<PixelBuffer>> sources;
  std::vector<EncodedSample> samples;
};

inline Clip encodeClip(EncoderBackend& backend, int width, int height, int frames, std::vector<int> forcedKeys = {},
                       std::int64_t bitsPerSecond = 4'000'000) {
  Clip clip;
  auto session = backend.createSession({width, height, true});
  EXPECT_TRUE(session.has_value());
  if (!session) return clip;
  for (const auto& property : lowLatencyProperties(bitsPerSecond)) {
    EXPECT_EQ((*session)->setProperty(property), VideoStatus::ok) << encoderPropertyName(property);
  }
  EXPECT_EQ((*session)->prepareToEncode(), VideoStatus::ok);
  AnswerLog<EncodedSample> log;
  for (int i = 0; i < frames; ++i) {
    clip.sources.push_back(patternPicture(PixelFormat::nv12, width, height, i));
    const bool force = std::find(forcedKeys.begin(), forcedKeys.end(), i) != forcedKeys.end();
    EXPECT_EQ((*session)->encode(clip.sources.back(), frameTime(i), frameTime(1), force, log.handler()),
              VideoStatus::ok);
  }
  EXPECT_EQ((*session)->completeFrames(), VideoStatus::ok);
  for (auto& [status, sample] : log.answers()) {
    EXPECT_EQ(status, VideoStatus::ok);
    if (sample) clip.samples.push_back(std::move(*sample));
  }
  return clip;
}

inline DecodeTiming timingOf(const EncodedSample& sample) {
  return {sample.presentationTime, sample.decodeTime, sample.duration};
}

}  // namespace tavrel::testing
