// The host program with a PipeWire of the test's own: the reference client asks for the
// computer's sound and writes it to a WAV file whose tone is the one played into the default
// output; the capture ends with the last listener; Keep Mac Silent makes our silent output the
// default and gives the chosen output back when it ends, and at the next launch after the
// host was killed while holding it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/program_runs.h"
#include "tests/support/missing_part.h"
#include "tests/support/private_pipewire.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_measure.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using testing::ClientProgram;
using testing::HostProgram;

constexpr const char* kSilentOutput = "tavrel-silent-output";

// The first channel of a 16-bit PCM WAV as the reference client writes it.
struct WavSound {
  int channels = 0;
  int rate = 0;
  std::vector<float> first;
};

std::optional<WavSound> readWav(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 44 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF") return std::nullopt;
  const auto field = [&](std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    return value;
  };
  WavSound sound{static_cast<int>(field(22, 2)), static_cast<int>(field(24, 4)), {}};
  if (sound.channels <= 0) return std::nullopt;
  const std::size_t step = static_cast<std::size_t>(sound.channels) * 2;
  for (std::size_t at = 44; at + step <= bytes.size(); at += step) {
    sound.first.push_back(static_cast<float>(static_cast<std::int16_t>(field(at, 2))) / 32768.0f);
  }
  return sound;
}

// The samples from the first loud one on: the tone as heard, and whatever followed it.
std::vector<float> fromTheTone(const WavSound& sound) {
  std::vector<float> loud;
  for (const float s : sound.first) {
    if (std::abs(s) > 0.05f || !loud.empty()) loud.push_back(s);
  }
  return loud;
}

class SoundProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::PrivatePipeWire::start(dir.path() / "pipewire");
    if (!started) TAVREL_MISSING_PART() << "no private PipeWire: " << started.error();
    pipewire.emplace(std::move(*started));
    xvfb = testing::XvfbServer::start({.width = 640, .height = 480});
    if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
  }

  void startHost() {
    host.reset();
    host.emplace(dir.path() / "home", dir.path(),
                 HostProgram::Options{.display = xvfb->displayName(), .environment = pipewire->environment()});
    port = host->port();
    ASSERT_TRUE(port) << host->log();
  }

  std::vector<std::string> phone(const std::vector<std::string>& extra) {
    std::vector<std::string> arguments = {"127.0.0.1", std::to_string(*port), "--identity", identity.string(),
                                          "--name", "Test Phone"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  void chooseOutput(const std::string& name) {
    const auto set = testing::runCommand({"pw-metadata", "-n", "default", "0", "default.configured.audio.sink",
                                          "{\"name\":\"" + name + "\"}", "Spa:String:JSON"},
                                         pipewire->environment());
    ASSERT_EQ(set.exitCode, 0) << set.summary();
    ASSERT_TRUE(pipewire->awaitDefaultOutput(name));
  }

  testing::TempDir dir;
  std::filesystem::path identity = dir.path() / "identity";
  std::optional<testing::PrivatePipeWire> pipewire;
  std::optional<testing::XvfbServer> xvfb;
  std::optional<HostProgram> host;
  std::optional<std::uint16_t> port;
};

TEST_F(SoundProgram, TheClientHearsTheTonePlayedAndTheCaptureEndsWithIt) {
  startHost();
  testing::pairNearby(*host, *port, identity, dir.path() / "pair.out");
  const auto tone = dir.path() / "tone.wav";
  // Playing for as long as the client may take to hear enough of it.
  testing::writeToneWav(tone, 440, 40.0);
  auto player = testing::ChildProcess::start({"pw-play", tone.string()}, pipewire->environment());
  ASSERT_TRUE(player.has_value());

  // The client listens until its file holds a second and a half of the tone: on a loaded
  // machine the session and the capture take seconds to start, so no fixed run fits.
  constexpr std::size_t kHeardEnough = 72'000;
  const auto wav = dir.path() / "heard.wav";
  ClientProgram listening(dir.path() / "listen.out", phone({"--audio", wav.string(), "--seconds", "60"}));
  const bool heardEnough = listening.until([&] {
    const auto sound = readWav(wav);
    return sound && fromTheTone(*sound).size() >= kHeardEnough;
  }, 30s);
  listening.stop();
  ASSERT_EQ(listening.exitCode(), std::optional<int>(0)) << listening.out() << host->log();
  EXPECT_TRUE(heardEnough) << listening.out();
  EXPECT_NE(listening.out().find("audio format aace 48000 Hz 2 ch 128000 bps"), std::string::npos) << listening.out();
  EXPECT_NE(listening.out().find("audio written"), std::string::npos) << listening.out();

  const auto heard = readWav(wav);
  ASSERT_TRUE(heard.has_value());
  EXPECT_EQ(heard->channels, 2);
  EXPECT_EQ(heard->rate, 48'000);
  const std::vector<float> loud = fromTheTone(*heard);
  // The second after the first half second: the start (the stream being linked) may stutter.
  ASSERT_GE(loud.size(), kHeardEnough) << "frames heard: " << heard->first.size() << "\n" << host->log();
  const std::span<const float> second(loud.data() + 24'000, 48'000);
  EXPECT_NEAR(testing::typicalFrequency(second, 48'000, 380, 500), 440.0, 440.0 * testing::kPitchTolerance);
  EXPECT_NEAR(testing::rootMeanSquare(second), 0.5 / std::sqrt(2.0), 0.1);

  EXPECT_TRUE(host->logShows("audio on (listeners=1 muteHeld=0)")) << host->log();
  EXPECT_TRUE(host->logShows("audio off (listeners=0 muteHeld=0)")) << host->log();
  EXPECT_TRUE(host->logShows("TavrelMac:audio capture stopped")) << host->log();
  EXPECT_FALSE(pipewire->hasNode("tavrel-sound-capture"));
}

TEST_F(SoundProgram, KeepMacSilentTakesTheDefaultOutputAndGivesItBackAlsoAfterACrash) {
  chooseOutput("test-headphones");
  startHost();
  testing::pairNearby(*host, *port, identity, dir.path() / "pair.out");

  // Held: our silent output plays now; released: the chosen output again.
  {
    ClientProgram holding(dir.path() / "hold.out", phone({"--host-mute", "on", "--seconds", "30"}));
    ASSERT_TRUE(pipewire->awaitDefaultOutput(kSilentOutput)) << holding.out() << host->log();
    EXPECT_TRUE(pipewire->hasNode(kSilentOutput));
    ClientProgram releasing(dir.path() / "release.out", phone({"--host-mute", "off", "--seconds", "2"}));
    ASSERT_TRUE(pipewire->awaitDefaultOutput("test-headphones")) << releasing.out() << host->log();
    EXPECT_EQ(pipewire->configuredDefaultOutput(), "test-headphones");
    EXPECT_FALSE(pipewire->hasNode(kSilentOutput));
  }

  // Killed while holding: the silent output goes with the host, the choice still names it.
  {
    ClientProgram holding(dir.path() / "hold2.out", phone({"--host-mute", "on", "--seconds", "30"}));
    ASSERT_TRUE(pipewire->awaitDefaultOutput(kSilentOutput)) << holding.out() << host->log();
    host->kill();
    EXPECT_TRUE(pipewire->awaitDefaultOutputOtherThan(kSilentOutput));
    EXPECT_EQ(pipewire->configuredDefaultOutput(), kSilentOutput);
  }
  // The next launch gives the chosen output back.
  startHost();
  EXPECT_TRUE(pipewire->awaitDefaultOutput("test-headphones")) << host->log();
  EXPECT_EQ(pipewire->configuredDefaultOutput(), "test-headphones");
  EXPECT_TRUE(host->logShows("TavrelMac:audio default output restored → test-headphones")) << host->log();
}

}  // namespace
}  // namespace tavrel
