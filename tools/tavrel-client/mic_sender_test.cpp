#include "tools/tavrel-client/mic_sender.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/media/aac_eld_encoder.h"
#include "tests/support/private_pipewire.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

class ClientMicSenderTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const auto file = dir.path() / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  testing::TempDir dir;
};

TEST_F(ClientMicSenderTest, AToneFileBecomesMonoAacEldBundlesOfTwentyMilliseconds) {
  const auto file = dir.path() / "tone.wav";
  testing::writeToneWav(file, 440, 1.0, 0.5, 2, 44'100);
  auto sender = ClientMicSender::load(file);
  ASSERT_TRUE(sender.has_value()) << sender.error();
  EXPECT_EQ(sender->format().codec, AacEldEncoder::fourCC);
  EXPECT_EQ(sender->format().sampleRate, 48'000u);
  EXPECT_EQ(sender->format().channels, 1);
  // One second resampled to 48 kHz: 100 packets, 50 bundles (a partial frame waits).
  EXPECT_NEAR(static_cast<double>(sender->bundleCount()), 50.0, 1.0);
  AudioBundle bundle;
  std::uint32_t count = 0;
  while (sender->next(bundle)) {
    EXPECT_EQ(bundle.sequence, count++);
    EXPECT_EQ(bundle.packets.size(), 2u);
  }
  EXPECT_EQ(count, sender->bundleCount());
}

TEST_F(ClientMicSenderTest, AFileThatIsNotUsableSoundIsATypedErrorNeverACrash) {
  const std::string riff = "RIFF\x24\x00\x00\x00WAVE";
  const std::string fmt8bit = std::string("fmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\xbb\x00\x00\x80\xbb\x00\x00\x01\x00\x08\x00", 24);
  const std::string fmtHuge = std::string("fmt \xff\xff\xff\x7f", 8);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not riff", "hello, this is not a sound file at all"},
      {"8-bit", riff + fmt8bit + std::string("data\x04\x00\x00\x00\x01\x02\x03\x04", 12)},
      {"no data", riff + std::string(fmt8bit).replace(22, 1, "\x10")},
      {"chunk past the end", riff + fmtHuge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ClientMicSender::load(write("bad.wav", c.bytes)).has_value());
  }
  EXPECT_FALSE(ClientMicSender::load(dir.path() / "missing.wav").has_value());
}

}  // namespace
}  // namespace tavrel
