#include "tools/tavrel-client/video_sink.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tavrel {
namespace {

using Outcome = VideoSink::Outcome;

// NAL units with valid two-byte headers: an IDR slice and a trailing slice.
const Bytes kIdrSlice{0x26, 0x01, 0xAF, 0x10};
const Bytes kTrailSlice{0x02, 0x01, 0xD0};
const std::vector<Bytes> kParameterSets{{0x40, 0x01, 0x0C}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xC1}};

Bytes lengthPrefixed(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& unit : units) {
    const auto n = static_cast<std::uint32_t>(unit.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

VideoFrameData frame(bool key, double pts = 0) {
  VideoFrameData out;
  out.isKeyFrame = key;
  if (key) out.parameterSets = kParameterSets;
  out.bufferData = ByteBuffer(lengthPrefixed({key ? kIdrSlice : kTrailSlice}));
  out.presentationTime = pts;
  out.width = 64;
  out.height = 36;
  return out;
}

Bytes annexB(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& unit : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

class VideoSinkTest : public ::testing::Test {
 protected:
  VideoSink sink{{.write =
                      [this](ByteView bytes) {
                        if (!writable) return false;
                        written.emplace_back(bytes.begin(), bytes.end());
                        return true;
                      },
                  .askForKeyFrame = [this](const msg::RequestKeyframe& ask) { asks.push_back(ask.have); }}};
  bool writable = true;
  std::vector<Bytes> written;
  std::vector<std::optional<double>> asks;
};

TEST_F(VideoSinkTest, KeyFramesCarryTheirParameterSetsAndEveryUnitGetsAStartCode) {
  VideoFrameData twoUnits = frame(false);
  twoUnits.bufferData = ByteBuffer(lengthPrefixed({kTrailSlice, {0x4E, 0x01, 0x05}}));
  VideoFrameData keyWithoutSets = frame(true);
  keyWithoutSets.parameterSets.clear();
  VideoFrameData deltaWithStraySets = frame(false);
  deltaWithStraySets.parameterSets = kParameterSets;

  EXPECT_EQ(VideoSink::annexB(frame(true)),
            annexB({kParameterSets[0], kParameterSets[1], kParameterSets[2], kIdrSlice}));
  EXPECT_EQ(VideoSink::annexB(twoUnits), annexB({kTrailSlice, {0x4E, 0x01, 0x05}}));
  EXPECT_EQ(VideoSink::annexB(keyWithoutSets), annexB({kIdrSlice}));
  EXPECT_EQ(VideoSink::annexB(deltaWithStraySets), annexB({kTrailSlice})) << "only key frames restate them";

  struct Bad {
    const char* name;
    Bytes data;
  };
  const Bad bad[] = {
      {"empty", {}},
      {"a length past the end", {0, 0, 0, 9, 0x02, 0x01}},
      {"a cut prefix", {0, 0, 0}},
      {"a zero length", {0, 0, 0, 0}},
      {"the forbidden bit", lengthPrefixed({{0x82, 0x01, 0x00}})},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    VideoFrameData broken = frame(false);
    broken.bufferData = ByteBuffer(Bytes(b.data));
    EXPECT_FALSE(VideoSink::annexB(broken));
  }
}

TEST_F(VideoSinkTest, TheStreamStartsAtAKeyFrameAndAsksForOneUntilThen) {
  EXPECT_EQ(sink.take(frame(false, 0.1), 0, 10.0), Outcome::waitingForKeyFrame);
  EXPECT_EQ(asks, (std::vector<std::optional<double>>{std::nullopt})) << "no key frame yet: nothing to name";
  EXPECT_EQ(sink.take(frame(false, 0.2), 1, 10.2), Outcome::waitingForKeyFrame);
  EXPECT_EQ(asks.size(), 1u) << "asks are spaced";
  EXPECT_EQ(sink.take(frame(false, 0.3), 2, 10.5), Outcome::waitingForKeyFrame);
  EXPECT_EQ(asks.size(), 2u);
  EXPECT_TRUE(written.empty());

  EXPECT_EQ(sink.take(frame(true, 0.4), 3, 10.6), Outcome::written);
  EXPECT_EQ(sink.take(frame(false, 0.5), 4, 10.7), Outcome::written);
  EXPECT_FALSE(sink.isWaitingForKeyFrame());
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], *VideoSink::annexB(frame(true)));
  EXPECT_EQ(sink.counters(),
            (VideoSink::Counters{.framesWritten = 2,
                                 .keyFramesWritten = 1,
                                 .bytesWritten = static_cast<std::int64_t>(written[0].size() + written[1].size()),
                                 .framesDropped = 3,
                                 .gaps = 0,
                                 .keyFrameAsks = 2}));
}

TEST_F(VideoSinkTest, AGapWaitsForTheNextKeyFrameAndNamesTheNewestOneHeld) {
  ASSERT_EQ(sink.take(frame(true, 1.0), 7, 0), Outcome::written);
  ASSERT_EQ(sink.take(frame(false, 1.1), 8, 0), Outcome::written);
  // Frame 9 was lost.
  EXPECT_EQ(sink.take(frame(false, 1.3), 10, 0.1), Outcome::waitingForKeyFrame);
  EXPECT_EQ(asks, (std::vector<std::optional<double>>{1.0}));
  EXPECT_EQ(sink.take(frame(false, 1.4), 11, 0.2), Outcome::waitingForKeyFrame);
  EXPECT_EQ(sink.take(frame(true, 2.0), 12, 0.3), Outcome::written);
  EXPECT_EQ(sink.take(frame(false, 2.1), 13, 0.4), Outcome::written);
  EXPECT_EQ(sink.counters().gaps, 1);
  EXPECT_EQ(written.size(), 4u);

  // A gap revealed by a key frame costs nothing.
  EXPECT_EQ(sink.take(frame(true, 3.0), 20, 0.5), Outcome::written);
  EXPECT_EQ(sink.take(frame(false, 3.1), 21, 0.6), Outcome::written);
  EXPECT_EQ(sink.counters().gaps, 2);
  EXPECT_EQ(asks.size(), 1u);

  // A second gap asks at once, naming the newest key frame.
  EXPECT_EQ(sink.take(frame(false, 3.3), 23, 0.61), Outcome::waitingForKeyFrame);
  EXPECT_EQ(asks, (std::vector<std::optional<double>>{1.0, 3.0}));
}

TEST_F(VideoSinkTest, TheSequenceWrapsAndStartsOverOnANewHostSocket) {
  ASSERT_EQ(sink.take(frame(true), 0xFFFFFFFEu, 0), Outcome::written);
  EXPECT_EQ(sink.take(frame(false), 0xFFFFFFFFu, 0), Outcome::written);
  EXPECT_EQ(sink.take(frame(false), 0, 0), Outcome::written);
  EXPECT_EQ(sink.take(frame(false), 1, 0), Outcome::written);
  sink.restartSequence();
  EXPECT_EQ(sink.take(frame(false), 0, 0), Outcome::written);
  EXPECT_EQ(sink.take(frame(false), std::nullopt, 0), Outcome::written) << "no sequence: nothing to check";
  EXPECT_EQ(sink.counters().gaps, 0);
  EXPECT_TRUE(asks.empty());
}

TEST_F(VideoSinkTest, AFrameThatDoesNotParseBreaksTheChainUntilAKeyFrame) {
  ASSERT_EQ(sink.take(frame(true, 1.0), 0, 0), Outcome::written);
  VideoFrameData broken = frame(false);
  broken.bufferData = ByteBuffer(Bytes{0, 0, 0, 9, 0x02});
  EXPECT_EQ(sink.take(broken, 1, 0), Outcome::badFrame);
  EXPECT_EQ(asks, (std::vector<std::optional<double>>{1.0}));
  EXPECT_EQ(sink.take(frame(false), 2, 0.1), Outcome::waitingForKeyFrame);
  EXPECT_EQ(sink.take(frame(true, 2.0), 3, 0.2), Outcome::written);
  EXPECT_EQ(written.size(), 2u);
  EXPECT_EQ(sink.counters().framesDropped, 2);
}

TEST_F(VideoSinkTest, AnOutputThatFailsIsReportedAndNothingCounts) {
  writable = false;
  EXPECT_EQ(sink.take(frame(true), 0, 0), Outcome::outputFailed);
  EXPECT_TRUE(sink.isWaitingForKeyFrame());
  EXPECT_EQ(sink.counters().framesWritten, 0);
}

}  // namespace
}  // namespace tavrel
