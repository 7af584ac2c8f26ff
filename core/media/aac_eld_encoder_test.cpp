#include "core/media/aac_eld_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "core/media/aac_eld_cookie.h"
#include "core/media/aac_eld_test_support.h"
#include "core/protocol/tavrel_constants.h"

namespace tavrel {
namespace {

using testing::AacOracle;

AacEldEncoder makeEncoder(std::uint8_t channels, std::uint32_t bitrate) {
  auto encoder = AacEldEncoder::make(channels, bitrate);
  EXPECT_TRUE(encoder.has_value());
  return std::move(*encoder);
}

TEST(AacEldEncoder, FormatNamesTheStream) {
  const AacEldEncoder stereo = makeEncoder(2, 128'000);
  const AudioStreamFormat& f = stereo.format();
  EXPECT_EQ(f.codec, 0x61616365u);
  EXPECT_EQ(f.codecLabel(), "aace");
  EXPECT_EQ(f.sampleRate, TavrelConstants::audioSampleRate);
  EXPECT_EQ(f.framesPerPacket, TavrelConstants::audioFramesPerPacket);
  EXPECT_EQ(f.channels, 2);
  EXPECT_EQ(f.bitrate, 128'000u);
  EXPECT_EQ(f.magicCookie, (Bytes{0xF8, 0xE6, 0x50, 0x00}));
  EXPECT_EQ(parseAacEldCookie(f.magicCookie), (AacEldConfig{48'000, 2, 480}));
  EXPECT_EQ(stereo.meanFrameBits(), 1280);

  const AacEldEncoder mono = makeEncoder(channelCount(AudioProfile::reduced), bitrate(AudioProfile::reduced));
  EXPECT_EQ(mono.format().channels, 1);
  EXPECT_EQ(mono.format().bitrate, 32'000u);
  EXPECT_EQ(mono.format().magicCookie, (Bytes{0xF8, 0xE6, 0x30, 0x00}));
  EXPECT_EQ(mono.meanFrameBits(), 320);
}

TEST(AacEldEncoder, BitratesSnapToTheAcceptedOnes) {
  // Both profiles' rates are accepted as they are.
  EXPECT_EQ(makeEncoder(2, 128'000).format().bitrate, 128'000u);
  EXPECT_EQ(makeEncoder(1, 32'000).format().bitrate, 32'000u);
  // Others go to the highest accepted below, or the lowest.
  EXPECT_EQ(makeEncoder(2, 100'000).format().bitrate, 96'000u);
  EXPECT_EQ(makeEncoder(1, 1'000).format().bitrate, 24'000u);
  EXPECT_EQ(makeEncoder(1, 1'000'000).format().bitrate, 128'000u);
  EXPECT_EQ(makeEncoder(2, 10'000'000).format().bitrate, 256'000u);
  for (std::uint8_t channels : {1, 2}) {
    const auto rates = AacEldEncoder::applicableBitrates(channels);
    ASSERT_FALSE(rates.empty());
    EXPECT_TRUE(std::is_sorted(rates.begin(), rates.end()));
    for (std::uint32_t rate : rates) EXPECT_EQ(rate % 100, 0u) << "whole bits a frame";
  }
  EXPECT_TRUE(AacEldEncoder::applicableBitrates(0).empty());
  EXPECT_TRUE(AacEldEncoder::applicableBitrates(3).empty());
  EXPECT_EQ(AacEldEncoder::make(0, 64'000).error(), AacEldEncoderError::unsupportedChannels);
  EXPECT_EQ(AacEldEncoder::make(6, 64'000).error(), AacEldEncoderError::unsupportedChannels);
}

TEST(AacEldEncoder, FFmpegTakesTheCookieAnd480SampleFrames) {
  AacEldEncoder encoder = makeEncoder(2, 128'000);
  AacOracle oracle(encoder.format().magicCookie);
  ASSERT_TRUE(oracle.opened());
  EXPECT_EQ(oracle.channels(), 2);
  const auto packets = encoder.encode(testing::tone(2, 480, 1000, 0.5));
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_TRUE(oracle.decode(packets[0]));
  // (FFmpeg 5.1 leaves the frame's sample rate at 0 for ELD configured from extradata; the
  // 48 kHz band table is what the tone tests check.)
  EXPECT_EQ(oracle.lastFrameSamples(), 480);
}

TEST(AacEldEncoder, SilenceGivesSmallPacketsThatDecodeToSilence) {
  for (std::uint8_t channels : {1, 2}) {
    AacEldEncoder encoder = makeEncoder(channels, channels == 1 ? 32'000 : 128'000);
    const auto packets = encoder.encode(std::vector<float>(480 * 10 * channels, 0.0f));
    ASSERT_EQ(packets.size(), 10u);
    for (const Bytes& p : packets) EXPECT_LE(p.size(), 4u);  // global gain and no bands per channel
    AacOracle oracle(encoder.format().magicCookie);
    ASSERT_TRUE(oracle.decodeAll(packets));
    for (const auto& channel : oracle.samples()) {
      ASSERT_EQ(channel.size(), 4800u);
      for (float s : channel) ASSERT_EQ(s, 0.0f);
    }
  }
}

// A tone comes back at its frequency and level, 240 samples late.
TEST(AacEldEncoder, ToneComesBackAtItsFrequencyAndLevel) {
  struct Case {
    std::uint8_t channels;
    std::uint32_t bitrate;
    double hertz;
    double amplitude;
  };
  const Case cases[] = {{2, 128'000, 1000.0, 0.5}, {1, 32'000, 440.0, 0.3}, {2, 128'000, 6000.0, 0.1},
                        {1, 32'000, 3000.0, 0.8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.channels) << " ch " << c.bitrate << " " << c.hertz << " Hz");
    AacEldEncoder encoder = makeEncoder(c.channels, c.bitrate);
    const auto input = testing::tone(c.channels, 48'000 / 4, c.hertz, c.amplitude);
    AacOracle oracle(encoder.format().magicCookie);
    ASSERT_TRUE(oracle.decodeAll(encoder.encode(input)));
    EXPECT_EQ(oracle.errors(), 0);
    ASSERT_EQ(oracle.samples().size(), c.channels);
    for (const auto& channel : oracle.samples()) {
      ASSERT_EQ(channel.size(), input.size() / c.channels);
      // A stretch after the start-up: frequency within 1 Hz, level within 0.2 dB.
      const std::span<const float> stretch(channel.data() + 4800, 4800);
      const auto peak = testing::strongest(stretch, c.hertz - 30, c.hertz + 30);
      EXPECT_NEAR(peak.hertz, c.hertz, 1.0);
      EXPECT_NEAR(20 * std::log10(peak.amplitude / c.amplitude), 0.0, 0.2);
      // And it is the input 240 samples later.
      EXPECT_GT(testing::snrDb(input, c.channels, 0, channel, AacEldEncoder::delaySamples, 4800), 30.0);
    }
  }
}

struct SnrCase {
  std::uint8_t channels;
  std::uint32_t bitrate;
  double floorDb;  // measured 27.6 (stereo 128k), 25.3 (mono 32k), 25.3 (stereo 64k), 33.1 (mono 128k)
};

TEST(AacEldEncoder, MusicLikeSignalKeepsItsSnr) {
  const SnrCase cases[] = {{2, 128'000, 26.5}, {1, 32'000, 24.0}, {2, 64'000, 24.0}, {1, 128'000, 31.0}};
  for (const SnrCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.channels) << " ch " << c.bitrate);
    AacEldEncoder encoder = makeEncoder(c.channels, c.bitrate);
    const auto input = testing::musicLike(c.channels, 48'000);
    AacOracle oracle(encoder.format().magicCookie);
    ASSERT_TRUE(oracle.decodeAll(encoder.encode(input)));
    for (int ch = 0; ch < c.channels; ++ch) {
      const auto& decoded = oracle.samples()[static_cast<std::size_t>(ch)];
      const double snr = testing::snrDb(input, c.channels, ch, decoded, AacEldEncoder::delaySamples, 4800);
      EXPECT_GE(snr, c.floorDb) << "channel " << ch;
      // The codec delay is exactly 240 samples: one sample off is far worse.
      EXPECT_LT(testing::snrDb(input, c.channels, ch, decoded, AacEldEncoder::delaySamples + 1, 4800), snr - 3);
    }
  }
}

// Channels that carry nearly the same sound are coded as mid and side: the pair then sounds
// as good as one channel at the whole rate, and the decoder gives left and right back apart.
TEST(AacEldEncoder, NearlyEqualChannelsShareTheirBits) {
  const auto mono = testing::musicLike(1, 48'000);
  std::vector<float> input(mono.size() * 2);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    input[2 * i] = mono[i];
    input[2 * i + 1] = 0.9f * mono[i];  // the right a little quieter
  }
  AacEldEncoder encoder = makeEncoder(2, 128'000);
  AacOracle oracle(encoder.format().magicCookie);
  ASSERT_TRUE(oracle.decodeAll(encoder.encode(input)));
  for (int ch = 0; ch < 2; ++ch) {
    const double snr = testing::snrDb(input, 2, ch, oracle.samples()[static_cast<std::size_t>(ch)],
                                      AacEldEncoder::delaySamples, 4800);
    EXPECT_GE(snr, 30.5) << "channel " << ch;  // measured 32.0 and 31.9; 28.0 and 27.4 coded apart
  }
}

// Over any second the packets keep to the bit rate plus what the reservoir may hold, and a
// busy signal uses nearly all of it.
TEST(AacEldEncoder, PacketsKeepToTheBitRate) {
  for (std::uint8_t channels : {1, 2}) {
    const std::uint32_t rate = channels == 1 ? 32'000 : 128'000;
    AacEldEncoder encoder = makeEncoder(channels, rate);
    // Loud noise: more than any rate can code, so every frame spends all it may.
    std::vector<float> input(48'000 * 2 * channels);
    std::uint32_t state = 7;
    for (float& s : input) {
      state = state * 1664525u + 1013904223u;
      s = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    }
    // A quiet second in the middle lets the reservoir fill.
    std::fill(input.begin() + 48'000 * channels / 2, input.begin() + 48'000 * channels, 0.0f);
    std::vector<Bytes> packets;
    for (std::size_t i = 0; i < input.size(); i += 480 * channels) {
      const std::size_t before = packets.size();
      encoder.encode(std::span(input).subspan(i, 480 * channels), packets);
      ASSERT_EQ(packets.size(), before + 1);
      EXPECT_GE(encoder.reservoirBits(), 0);
      EXPECT_LE(encoder.reservoirBits(), encoder.maxReservoirBits());
    }
    ASSERT_EQ(packets.size(), 200u);
    for (std::size_t start = 0; start + 100 <= packets.size(); start += 10) {
      std::int64_t bits = 0;
      for (std::size_t i = start; i < start + 100; ++i) bits += static_cast<std::int64_t>(packets[i].size()) * 8;
      EXPECT_LE(bits, rate + encoder.maxReservoirBits()) << "second from packet " << start;
    }
    std::int64_t lastSecond = 0;
    for (std::size_t i = 100; i < 200; ++i) lastSecond += static_cast<std::int64_t>(packets[i].size()) * 8;
    EXPECT_GE(lastSecond, rate * 97 / 100);
    for (const Bytes& p : packets) {
      EXPECT_LE(static_cast<std::int64_t>(p.size()) * 8, encoder.meanFrameBits() + encoder.maxReservoirBits() / 2);
    }
    AacOracle oracle(encoder.format().magicCookie);
    EXPECT_TRUE(oracle.decodeAll(packets));
    EXPECT_EQ(oracle.errors(), 0);
  }
}

// However the samples are cut into calls, even inside a sample frame, the packets are the
// same.
TEST(AacEldEncoder, OddSampleCountsGiveTheSamePackets) {
  const auto input = testing::musicLike(2, 480 * 6 + 100);
  AacEldEncoder whole = makeEncoder(2, 128'000);
  const auto expected = whole.encode(input);
  ASSERT_EQ(expected.size(), 6u);
  AacEldEncoder pieces = makeEncoder(2, 128'000);
  std::vector<Bytes> got;
  std::size_t at = 0;
  for (std::size_t step : {1u, 7u, 479u, 961u, 3u, 0u, 1000u}) {
    while (step > 0 && at + step <= input.size()) {
      pieces.encode(std::span(input).subspan(at, step), got);
      at += step;
      if (got.size() >= 2 && step != 1000) break;
    }
  }
  pieces.encode(std::span(input).subspan(at), got);
  EXPECT_TRUE(got == expected);
  // reset() starts the stream again.
  pieces.reset();
  EXPECT_TRUE(pieces.encode(input) == expected);
}

// NaN is silence; infinities and huge values are full scale; the stream stays decodable.
TEST(AacEldEncoder, HostileSamplesAreClampedNotFatal) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  AacEldEncoder encoder = makeEncoder(2, 128'000);
  AacEldEncoder reference = makeEncoder(2, 128'000);
  std::vector<float> hostile(480 * 2 * 8);
  std::vector<float> clean(hostile.size());
  const float pattern[] = {nan, inf, -inf, 1e30f, -1e30f, 2.0f, -7.0f, std::numeric_limits<float>::denorm_min(), 0.5f};
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    hostile[i] = pattern[i % std::size(pattern)];
    clean[i] = std::isnan(hostile[i]) ? 0.0f : std::clamp(hostile[i], -1.0f, 1.0f);
  }
  const auto packets = encoder.encode(hostile);
  EXPECT_TRUE(packets == reference.encode(clean));
  AacOracle oracle(encoder.format().magicCookie);
  EXPECT_TRUE(oracle.decodeAll(packets));
  EXPECT_EQ(oracle.errors(), 0);
  for (const auto& channel : oracle.samples()) {
    for (float s : channel) ASSERT_TRUE(std::isfinite(s));
  }
}

// Full scale square waves: the largest spectral values need codebook 11's escapes.
TEST(AacEldEncoder, FullScaleSquareWaveUsesEscapesAndDecodes) {
  AacEldEncoder encoder = makeEncoder(1, 128'000);
  std::vector<float> input(48'000 / 5);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = (i / 60) % 2 ? 1.0f : -1.0f;
  AacOracle oracle(encoder.format().magicCookie);
  ASSERT_TRUE(oracle.decodeAll(encoder.encode(input)));
  EXPECT_EQ(oracle.errors(), 0);
  EXPECT_GT(testing::snrDb(input, 1, 0, oracle.samples()[0], AacEldEncoder::delaySamples, 2400), 20.0);
}

}  // namespace
}  // namespace tavrel
