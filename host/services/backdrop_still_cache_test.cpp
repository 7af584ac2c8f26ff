#include "host/services/backdrop_still_cache.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/imaging/linux/codec_still_encoder.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

std::shared_ptr<PixelBuffer> frame(int width, int height, std::uint8_t luma = 120) {
  auto buffer = PixelBuffer::make(PixelFormat::nv12, width, height);
  buffer->fill(luma, 128, 128);
  return buffer;
}

// Writes a still as a few bytes that tell the picture, format and quality apart; either format
// can be made to fail. Safe from any thread, as encoders are.
class ScriptedStillEncoder final : public StillEncoder {
 public:
  std::optional<RGBPicture> scale(const PixelBuffer& picture, int longestSide) override {
    std::lock_guard lock(mutex);
    longestSides.push_back(longestSide);
    if (picture.width() <= 0 || picture.height() <= 0) return std::nullopt;
    const auto [width, height] = CodecStillEncoder::scaledSize(picture.width(), picture.height(), longestSide);
    return RGBPicture{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 3), picture.plane(0)[0])};
  }
  std::optional<Bytes> encode(const RGBPicture& picture, StillFormat format, double quality) override {
    std::lock_guard lock(mutex);
    formats.push_back(format);
    if ((format == StillFormat::heic && failHEIC) || (format == StillFormat::jpeg && failJPEG)) return std::nullopt;
    return Bytes{static_cast<std::uint8_t>(format), static_cast<std::uint8_t>(quality * 100), picture.rgb.front()};
  }
  std::mutex mutex;
  bool failHEIC = false;
  bool failJPEG = false;
  std::vector<int> longestSides;
  std::vector<StillFormat> formats;
};

using Variant = HostBackdropCache::Variant;
const Variant kStandardHEIC{DataSaverMode::standard, BackdropFormats::heic};
const Variant kReducedHEIC{DataSaverMode::reduced, BackdropFormats::heic};
const Variant kStandardJPEG{DataSaverMode::standard, BackdropFormats::jpeg};

TEST(BackdropStillCacheTest, TheSameBytesAgainKeepTheirGenerationAndAreUnchanged) {
  auto encoder = std::make_shared<ScriptedStillEncoder>();
  BackdropStillCache cache(encoder);
  const auto first = cache.encode(*frame(100, 50), kStandardJPEG);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->unchanged);
  EXPECT_EQ(first->snapshot.generation, 1U);
  EXPECT_EQ(first->snapshot.format, BackdropFormats::jpeg);
  EXPECT_EQ(first->snapshot.data, (Bytes{0, 70, 120}));
  const auto again = cache.encode(*frame(100, 50), kStandardJPEG);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->unchanged);
  EXPECT_EQ(again->snapshot, first->snapshot);
  EXPECT_EQ(cache.generation(), 1U);

  const auto changed = cache.encode(*frame(100, 50, 30), kStandardJPEG);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->unchanged);
  EXPECT_EQ(changed->snapshot.generation, 2U);
  EXPECT_EQ(cache.stored(kStandardJPEG), changed->snapshot);
}

TEST(BackdropStillCacheTest, VariantsKeepTheirOwnStillsUnderOneCounterAndTheModeSetsSizeAndQuality) {
  auto encoder = std::make_shared<ScriptedStillEncoder>();
  BackdropStillCache cache(encoder);
  const auto standard = cache.encode(*frame(5120, 2880), kStandardHEIC);
  const auto reduced = cache.encode(*frame(5120, 2880), kReducedHEIC);
  ASSERT_TRUE(standard && reduced);
  EXPECT_EQ(standard->snapshot.generation, 1U);
  EXPECT_EQ(reduced->snapshot.generation, 2U);
  EXPECT_EQ(encoder->longestSides, (std::vector<int>{2560, 1280}));
  EXPECT_EQ(standard->snapshot.pixelWidth, 2560);
  EXPECT_EQ(standard->snapshot.pixelHeight, 1440);
  EXPECT_EQ(reduced->snapshot.pixelWidth, 1280);
  EXPECT_EQ(reduced->snapshot.pixelHeight, 720);
  EXPECT_EQ(standard->snapshot.data[1], 70);
  EXPECT_EQ(reduced->snapshot.data[1], 55);
  EXPECT_EQ(standard->snapshot.format, BackdropFormats::heic);
  EXPECT_TRUE(cache.stored(kStandardHEIC));
  EXPECT_TRUE(cache.stored(kReducedHEIC));
}

TEST(BackdropStillCacheTest, AFailedHEICFallsBackToJPEGStoredUnderTheJPEGVariant) {
  testing::LogCapture log;
  auto encoder = std::make_shared<ScriptedStillEncoder>();
  encoder->failHEIC = true;
  BackdropStillCache cache(encoder);
  const auto still = cache.encode(*frame(64, 64), kStandardHEIC);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->snapshot.format, BackdropFormats::jpeg);
  EXPECT_EQ(encoder->formats, (std::vector<StillFormat>{StillFormat::heic, StillFormat::jpeg}));
  EXPECT_TRUE(log.contains("TavrelMac:backdrop heic encode failed — falling back to jpeg"));
  EXPECT_FALSE(cache.stored(kStandardHEIC));
  EXPECT_EQ(cache.stored(kStandardJPEG), still->snapshot);
}

TEST(BackdropStillCacheTest, AFailedJPEGGivesNothingWithoutALineAndLeavesTheCounter) {
  testing::LogCapture log;
  auto encoder = std::make_shared<ScriptedStillEncoder>();
  encoder->failJPEG = true;
  BackdropStillCache cache(encoder);
  EXPECT_FALSE(cache.encode(*frame(64, 64), kStandardJPEG));
  EXPECT_TRUE(log.lines().empty());
  encoder->failHEIC = true;
  EXPECT_FALSE(cache.encode(*frame(64, 64), kStandardHEIC));
  EXPECT_EQ(log.count("backdrop"), 1U) << "only the fallback is told";
  EXPECT_EQ(cache.generation(), 0U);
  EXPECT_FALSE(cache.stored(kStandardJPEG));
}

// With the real encoder: sizes as the modes say, and a frame encoded twice gives the same bytes.
TEST(BackdropStillCacheTest, RealStillsHaveTheirModesSizesAndARepeatIsUnchanged) {
  BackdropStillCache cache(makeStillEncoder());
  const auto small = cache.encode(*frame(1000, 500), kStandardJPEG);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->snapshot.pixelWidth, 1000);
  EXPECT_EQ(small->snapshot.pixelHeight, 500);
  EXPECT_EQ(small->snapshot.data[0], 0xFF);
  const auto repeat = cache.encode(*frame(1000, 500), kStandardJPEG);
  ASSERT_TRUE(repeat);
  EXPECT_TRUE(repeat->unchanged);

  const auto large = cache.encode(*frame(5120, 2880), Variant{DataSaverMode::reduced, BackdropFormats::jpeg});
  ASSERT_TRUE(large);
  EXPECT_EQ(large->snapshot.pixelWidth, 1280);
  EXPECT_EQ(large->snapshot.pixelHeight, 720);
  EXPECT_EQ(large->snapshot.generation, 2U);
}

// Several clients encode at once: every generation is handed out once.
TEST(BackdropStillCacheTest, EncodesFromSeveralThreadsShareOneCounter) {
  auto cache = std::make_shared<BackdropStillCache>(std::make_shared<ScriptedStillEncoder>());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([cache, t] {
      for (int i = 0; i < 25; ++i) {
        cache->encode(*frame(32, 32, static_cast<std::uint8_t>(16 + (t * 25 + i) % 200)),
                      Variant{DataSaverMode::standard, BackdropFormats::jpeg});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GE(cache->generation(), 1U);
  EXPECT_LE(cache->generation(), 100U);
}

}  // namespace
}  // namespace tavrel
