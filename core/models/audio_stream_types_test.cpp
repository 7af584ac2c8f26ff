#include "core/models/audio_stream_types.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrel {
namespace {

TEST(AudioStreamFormat, PacketAndBundleMillis) {
  struct Case {
    std::uint32_t sampleRate, framesPerPacket;
    double packet, bundle;
  };
  const Case cases[] = {
      {48000, 480, 10.0, 20.0}, {48000, 960, 20.0, 40.0}, {0, 480, 0.0, 0.0}, {48000, 0, 0.0, 0.0},
      {44100, 441, 10.0, 20.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.framesPerPacket << " frames at " << c.sampleRate);
    const AudioStreamFormat format{0, c.sampleRate, 2, c.framesPerPacket, 0, {}};
    EXPECT_DOUBLE_EQ(format.packetMillis(), c.packet);
    EXPECT_DOUBLE_EQ(format.bundleMillis(), c.bundle);
  }
}

TEST(AudioStreamFormat, CodecLabel) {
  struct Case {
    std::uint32_t codec;
    const char* label;
  };
  const Case cases[] = {
      {0x61616365, "aace"}, {0x00616163, "?aac"}, {0x7F7F7F7F, "????"}, {0x20202020, "    "}, {0x7E21FF41, "~!?A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((AudioStreamFormat{c.codec, 0, 0, 0, 0, {}}.codecLabel()), c.label);
  }
}

TEST(AudioBundle, ByteCountAndEquality) {
  EXPECT_EQ(AudioBundle{}.byteCount(), 0);
  const AudioBundle whole{1, 2, {{1, 2, 3, 4}}};
  const AudioBundle split{1, 2, {{1, 2}, {3, 4}}};
  EXPECT_EQ(whole.byteCount(), 4);
  EXPECT_EQ(split.byteCount(), 4);
  EXPECT_NE(whole, split);
}

TEST(AudioProfile, ValuesAndWireReading) {
  EXPECT_EQ(channelCount(AudioProfile::standard), 2u);
  EXPECT_EQ(channelCount(AudioProfile::reduced), 1u);
  EXPECT_EQ(bitrate(AudioProfile::standard), 128000u);
  EXPECT_EQ(bitrate(AudioProfile::reduced), 32000u);
  EXPECT_EQ(logToken(AudioProfile::standard), "");
  EXPECT_EQ(logToken(AudioProfile::reduced), " audio=reduced");

  EXPECT_EQ(fromWire<AudioProfile>(0), AudioProfile::standard);
  EXPECT_EQ(fromWire<AudioProfile>(2), AudioProfile::reduced);
  EXPECT_EQ(fromWire<AudioProfile>(255), AudioProfile::reduced);
  EXPECT_EQ(fromRawValue<AudioProfile>(1), AudioProfile::reduced);
  EXPECT_EQ(fromRawValue<AudioProfile>(2), std::nullopt);

  EXPECT_EQ(audioProfileForDataSaver(DataSaverMode::reduced), AudioProfile::reduced);
  EXPECT_EQ(audioProfileForDataSaver(DataSaverMode::standard), AudioProfile::standard);
}

TEST(AudioProfile, SnapBitrate) {
  struct Case {
    std::uint32_t requested;
    std::vector<std::uint32_t> applicable;
    std::optional<std::uint32_t> snapped;
  };
  const Case cases[] = {
      {96000, {32000, 64000, 128000}, 64000},
      {16000, {128000, 32000, 64000}, 32000},
      {64000, {64000}, 64000},
      {64000, {}, std::nullopt},
      {200000, {64000, 128000, 64000}, 128000},
      {0, {1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(snapBitrate(c.requested, c.applicable), c.snapped);
  }
}

}  // namespace
}  // namespace tavrel
