// The session rules as both encoder backends apply them: every table runs against the
// simulated backend and the x265 backend alike, so a media-layer test that passes on the
// simulation means the same on the real encoder.
#include "platform/video/encoder_session_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "platform/video/linux/real_codec_test_support.h"
#include "platform/video/linux/x265_encoder_backend.h"
#include "platform/video/sim/sim_encoder_backend.h"

namespace tavrel {
namespace {

using namespace encoder_property;
using testing::AnswerLog;
using testing::frameTime;
using testing::patternPicture;

struct Backend {
  const char* name;
  std::function<std::unique_ptr<EncoderBackend>()> make;
};

const Backend kBackends[] = {
    {"sim", [] { return std::make_unique<SimEncoderBackend>(); }},
    {"x265", [] { return std::make_unique<X265EncoderBackend>(); }},
};

TEST(EncoderSessionRulesTest, BothBackendsAcceptTheSameSizes) {
  struct Case {
    int width, height;
    VideoStatus status;
  };
  const Case cases[] = {
      {16, 16, VideoStatus::ok},           {8192, 16, VideoStatus::ok},         {16, 8192, VideoStatus::ok},
      {0, 0, VideoStatus::badParameter},   {14, 16, VideoStatus::badParameter}, {17, 16, VideoStatus::badParameter},
      {16, 15, VideoStatus::badParameter}, {8194, 64, VideoStatus::badParameter},
  };
  for (const Backend& b : kBackends) {
    auto backend = b.make();
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << b.name << " " << c.width << "x" << c.height);
      const auto session = backend->createSession({c.width, c.height, true});
      EXPECT_EQ(session ? VideoStatus::ok : session.error(), c.status);
      EXPECT_EQ(EncoderSessionRules::checkSpec({c.width, c.height, true}), c.status);
    }
  }
}

TEST(EncoderSessionRulesTest, BothBackendsTakeAndRefuseTheSameValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    EncoderProperty property;
    VideoStatus status;
  };
  const Case cases[] = {
      {RealTime{false}, VideoStatus::ok},
      {RealTime{true}, VideoStatus::ok},
      {AllowFrameReordering{false}, VideoStatus::ok},
      {AllowFrameReordering{true}, VideoStatus::unsupported},
      {ExpectedFrameRate{1}, VideoStatus::ok},
      {ExpectedFrameRate{1000}, VideoStatus::ok},
      {ExpectedFrameRate{0}, VideoStatus::badParameter},
      {ExpectedFrameRate{1001}, VideoStatus::badParameter},
      {ExpectedFrameRate{-60}, VideoStatus::badParameter},
      {MaxKeyFrameInterval{0}, VideoStatus::ok},
      {MaxKeyFrameInterval{-1}, VideoStatus::badParameter},
      {MaxKeyFrameIntervalDuration{0}, VideoStatus::ok},
      {MaxKeyFrameIntervalDuration{-0.5}, VideoStatus::badParameter},
      {MaxKeyFrameIntervalDuration{nan}, VideoStatus::badParameter},
      {MaxKeyFrameIntervalDuration{infinity}, VideoStatus::badParameter},
      {ProfileLevel{VideoProfile::hevcMainAutoLevel}, VideoStatus::ok},
      {PixelTransfer{ScalingMode::normal, DownsamplingMode::average}, VideoStatus::ok},
      {AverageBitRate{1}, VideoStatus::ok},
      {AverageBitRate{0}, VideoStatus::badParameter},
      {AverageBitRate{-8000}, VideoStatus::badParameter},
      {DataRateLimits{1000, 1}, VideoStatus::ok},
      {DataRateLimits{-5, 1}, VideoStatus::badParameter},
      {DataRateLimits{1000, 0}, VideoStatus::badParameter},
      {DataRateLimits{nan, 1}, VideoStatus::badParameter},
      {DataRateLimits{1000, infinity}, VideoStatus::badParameter},
  };
  for (const Backend& b : kBackends) {
    auto backend = b.make();
    auto session = backend->createSession({64, 64, true}).value();
    for (const Case& c : cases) {
      EXPECT_EQ(session->setProperty(c.property), c.status) << b.name << " " << encoderPropertyName(c.property);
    }
  }
}

// Which frames of 30 come out as key frames.
struct CadenceCase {
  const char* name;
  std::vector<EncoderProperty> properties;
  std::vector<int> forced;
  std::vector<int> untimed;  // frames submitted without a presentation time
  std::vector<int> keys;
};

bool has(const std::vector<int>& list, int i) { return std::find(list.begin(), list.end(), i) != list.end(); }

// The rules followed frame by frame, as a backend follows them.
std::vector<int> plannedKeyFrames(const CadenceCase& c) {
  EncoderSessionRules rules;
  for (const auto& property : c.properties) (void)rules.apply(property);
  std::vector<int> keys;
  for (int i = 0; i < 30; ++i) {
    const MediaTime time = has(c.untimed, i) ? MediaTime::invalid() : frameTime(i);
    const bool key = rules.keyFrameDue(has(c.forced, i), time);
    if (key) keys.push_back(i);
    rules.frameEncoded(key, time);
  }
  return keys;
}

std::vector<int> keyFramesOf(EncoderBackend& backend, const CadenceCase& c) {
  auto session = backend.createSession({64, 64, true}).value();
  for (const auto& property : c.properties) (void)session->setProperty(property);
  AnswerLog<EncodedSample> log;
  for (int i = 0; i < 30; ++i) {
    const MediaTime time = has(c.untimed, i) ? MediaTime::invalid() : frameTime(i);
    EXPECT_EQ(session->encode(patternPicture(PixelFormat::nv12, 64, 64, i), time, frameTime(1), has(c.forced, i),
                              log.handler()),
              VideoStatus::ok);
  }
  EXPECT_EQ(session->completeFrames(), VideoStatus::ok);
  std::vector<int> keys;
  const auto answers = log.answers();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_TRUE(answers[i].second.has_value());
    if (answers[i].second && answers[i].second->isKeyFrame) keys.push_back(static_cast<int>(i));
  }
  return keys;
}

// Key frames: the first, the forced ones and the periodic ones, which count from the last key
// frame of any kind.
TEST(EncoderSessionRulesTest, BothBackendsPlaceKeyFramesAlike) {
  std::vector<int> all(30);
  for (int i = 0; i < 30; ++i) all[static_cast<std::size_t>(i)] = i;
  const std::vector<CadenceCase> cases = {
      {"no limit", {}, {}, {}, {0}},
      {"every 10 frames", {MaxKeyFrameInterval{10}}, {}, {}, {0, 10, 20}},
      {"every frame", {MaxKeyFrameInterval{1}}, {}, {}, all},
      {"every 0.25 s at 60 fps", {MaxKeyFrameIntervalDuration{0.25}}, {}, {}, {0, 15}},
      {"a forced key restarts the count", {MaxKeyFrameInterval{10}}, {4}, {}, {0, 4, 14, 24}},
      {"forced keys and nothing else", {}, {3, 17}, {}, {0, 3, 17}},
      {"a key forced where one was due is one key", {MaxKeyFrameInterval{10}}, {10}, {}, {0, 10, 20}},
      {"the tighter of both", {MaxKeyFrameInterval{20}, MaxKeyFrameIntervalDuration{0.2}}, {}, {}, {0, 12, 24}},
      {"a refused value keeps the one before", {MaxKeyFrameInterval{10}, MaxKeyFrameInterval{-1}}, {}, {}, {0, 10, 20}},
      {"untimed frames never reach the seconds interval", {MaxKeyFrameIntervalDuration{0.1}}, {}, all, {0}},
      {"after an untimed key frame the seconds count from the next timed frame",
       {MaxKeyFrameIntervalDuration{0.095}},
       {},
       {0},
       {0, 7, 13, 19, 25}},
      {"an untimed frame is skipped, the next timed one catches up",
       {MaxKeyFrameIntervalDuration{0.095}},
       {},
       {6, 7},
       {0, 8, 14, 20, 26}},
      {"the frame interval counts untimed frames too", {MaxKeyFrameInterval{10}}, {}, all, {0, 10, 20}},
  };
  for (const CadenceCase& c : cases) EXPECT_EQ(plannedKeyFrames(c), c.keys) << c.name;
  for (const Backend& b : kBackends) {
    auto backend = b.make();
    for (const CadenceCase& c : cases) {
      EXPECT_EQ(keyFramesOf(*backend, c), c.keys) << b.name << ": " << c.name;
    }
  }
}

}  // namespace
}  // namespace tavrel
