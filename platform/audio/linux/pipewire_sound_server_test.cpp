#include "platform/audio/linux/pipewire_sound_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numbers>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/system/real_time_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/private_pipewire.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_measure.h"

namespace tavrel {
namespace {

using testing::PrivatePipeWire;

// What a capture hands over, gathered for the test thread.
class CaptureTap {
 public:
  SoundCaptureCallbacks callbacks() {
    return {.onSamples =
                [this](std::span<const float> samples, std::uint64_t) {
                  std::lock_guard lock(mutex_);
                  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) left_.push_back(samples[i]);
                  changed_.notify_all();
                },
            .onEnded =
                [this](const SoundServerError& error) {
                  std::lock_guard lock(mutex_);
                  ended_ = error;
                  changed_.notify_all();
                }};
  }
  // Waits until a full second of loud samples has arrived; those samples.
  std::vector<float> awaitLoudSecond(double seconds = 15.0) {
    std::unique_lock lock(mutex_);
    std::vector<float> loud;
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      loud.clear();
      for (const float s : left_) {
        if (std::abs(s) > 0.01f || !loud.empty()) loud.push_back(s);
      }
      return loud.size() >= 48'000;
    });
    if (loud.size() > 48'000) loud.resize(48'000);
    return loud;
  }
  std::optional<SoundServerError> awaitEnded(double seconds) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return ended_.has_value(); });
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<float> left_;
  std::optional<SoundServerError> ended_;
};

class PipeWireSoundServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_.start();
    pipewire_ = suite_.pipewire();
  }
  static void TearDownTestSuite() {
    pipewire_ = nullptr;
    suite_.stop();
  }
  void SetUp() override {
    ASSERT_NE(pipewire_, nullptr) << suite_.failure();
    auto server = PipeWireSoundServer::connect(pipewire_->remote());
    ASSERT_TRUE(server.has_value()) << describe(server.error());
    server_ = *server;
  }
  void TearDown() override {
    if (server_) (void)server_->setConfiguredDefaultOutput(std::nullopt);
    server_.reset();
  }
  std::optional<testing::ChildProcess> playTone(double hertz, double seconds) {
    const auto file = suite_.folder() / ("tone-" + std::to_string(static_cast<int>(hertz)) + ".wav");
    testing::writeToneWav(file, hertz, seconds);
    return testing::ChildProcess::start({"pw-play", file.string()}, pipewire_->environment());
  }

  static testing::SuitePipeWire suite_;
  static PrivatePipeWire* pipewire_;
  std::shared_ptr<SoundServer> server_;
};

testing::SuitePipeWire PipeWireSoundServerTest::suite_;
PrivatePipeWire* PipeWireSoundServerTest::pipewire_ = nullptr;

TEST_F(PipeWireSoundServerTest, ReadsTheDefaultOutputAndCapturesWhatItPlays) {
  EXPECT_EQ(server_->defaultOutput(), "test-speakers");
  CaptureTap tap;
  auto capture = server_->captureDefaultOutput(tap.callbacks());
  ASSERT_TRUE(capture.has_value()) << describe(capture.error());
  auto player = playTone(440, 3.0);
  ASSERT_TRUE(player.has_value());
  const auto loud = tap.awaitLoudSecond();
  ASSERT_EQ(loud.size(), 48'000u);
  EXPECT_NEAR(testing::typicalFrequency(loud, 48'000, 380, 500), 440.0, 440.0 * testing::kPitchTolerance);
  EXPECT_NEAR(testing::rootMeanSquare(loud), 0.5 / std::sqrt(2.0), 0.1);

  // The capture's node is gone with the capture.
  EXPECT_TRUE(pipewire_->hasNode("tavrel-sound-capture"));
  capture->reset();
  EXPECT_FALSE(pipewire_->hasNode("tavrel-sound-capture"));
}

TEST_F(PipeWireSoundServerTest, SilentOutputBecomesTheDefaultAndGoesWithItsObject) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<std::string>> seen;
  server_->observeDefaultOutput([&](const std::optional<std::string>& name) {
    std::lock_guard lock(mutex);
    seen.push_back(name);
    changed.notify_all();
  });
  auto silent = server_->makeSilentOutput("tavrel-test-silent", "Silent");
  ASSERT_TRUE(silent.has_value()) << describe(silent.error());
  EXPECT_TRUE(pipewire_->hasNode("tavrel-test-silent"));
  ASSERT_TRUE(server_->setConfiguredDefaultOutput("tavrel-test-silent").has_value());
  EXPECT_TRUE(pipewire_->awaitDefaultOutput("tavrel-test-silent"));
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return !seen.empty() && seen.back() == "tavrel-test-silent";
    }));
  }
  EXPECT_EQ(server_->configuredDefaultOutput(), "tavrel-test-silent");

  // A capture follows the default: a tone played now arrives through the silent output.
  CaptureTap tap;
  auto capture = server_->captureDefaultOutput(tap.callbacks());
  ASSERT_TRUE(capture.has_value());
  auto player = playTone(1000, 3.0);
  const auto loud = tap.awaitLoudSecond();
  ASSERT_EQ(loud.size(), 48'000u);
  EXPECT_NEAR(testing::typicalFrequency(loud, 48'000, 900, 1100), 1000.0, 1000.0 * testing::kPitchTolerance);

  silent->reset();
  EXPECT_FALSE(pipewire_->hasNode("tavrel-test-silent"));
  ASSERT_TRUE(server_->setConfiguredDefaultOutput(std::nullopt).has_value());
  EXPECT_TRUE(pipewire_->awaitDefaultOutput("test-speakers"));
}

TEST_F(PipeWireSoundServerTest, ASilentOutputsNameIsFreeAgainOnceItIsGone) {
  auto first = server_->makeSilentOutput("tavrel-test-twice", "Twice");
  ASSERT_TRUE(first.has_value());
  first->reset();
  // Made again after the first went: the name is free again.
  auto again = server_->makeSilentOutput("tavrel-test-twice", "Twice");
  EXPECT_TRUE(again.has_value());
}

// A 440 Hz tone at half scale, as the host's side of the microphone would pull it.
struct PulledTone {
  std::atomic<std::uint64_t> frames{0};
  VirtualMicrophoneCallbacks callbacks() {
    return {.onPull = [this](std::span<float> out) {
      std::uint64_t at = frames.fetch_add(out.size());
      for (float& sample : out) {
        sample = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(at++) / 48'000));
      }
    }};
  }
};

// The node's properties as a reader of the graph sees them (pw-dump).
std::optional<nlohmann::json> microphoneNodeProperties(const PrivatePipeWire& pipewire) {
  const auto dump = testing::runCommand({"pw-dump"}, pipewire.environment(), 5.0);
  const auto objects = nlohmann::json::parse(dump.output, nullptr, false);
  if (!objects.is_array()) return std::nullopt;
  for (const auto& object : objects) {
    const auto props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
    if (props.value("node.name", "") == SoundServer::microphoneNodeName) return props;
  }
  return std::nullopt;
}

TEST_F(PipeWireSoundServerTest, TheVirtualMicrophoneIsASourceWithTheDevicesPropertiesThatARecorderHears) {
  PulledTone tone;
  auto microphone = server_->makeVirtualMicrophone(tone.callbacks());
  ASSERT_TRUE(microphone.has_value()) << describe(microphone.error());
  EXPECT_EQ((*microphone)->name(), SoundServer::microphoneNodeName);
  EXPECT_FALSE((*microphone)->isRunning());
  const auto inputs = server_->inputs();
  EXPECT_NE(std::ranges::find(inputs, SoundServer::microphoneNodeName), inputs.end());
  EXPECT_NE(std::ranges::find(inputs, "test-mic"), inputs.end());

  const auto props = microphoneNodeProperties(*pipewire_);
  ASSERT_TRUE(props.has_value());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"media.class", "Audio/Source"},       {"node.description", "Tavrel Microphone"},
      {"device.vendor.name", "Tavrel"},      {"device.product.name", "Tavrel Microphone"},
      {"audio.channels", "1"},               {"audio.rate", "48000"},
      {"audio.format", "F32"},               {"node.latency", "512/48000"},
      {"tavrel.model.uid", "quolm.tavrel.audioplugin.model"},
      {"tavrel.box.uid", "quolm.tavrel.audioplugin.box"},
      {"tavrel.ring.frames", "16384"},
  };
  // pw-dump writes numbers as numbers.
  const auto text = [&](const std::string& key) {
    const auto found = props->find(key);
    if (found == props->end()) return std::string("(none)");
    return found->is_string() ? found->get<std::string>() : found->dump();
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(text(key), value) << key;

  const auto file = suite_.folder() / "recorded.wav";
  auto recorder = testing::ChildProcess::start({"pw-record", "--target", SoundServer::microphoneNodeName, "--rate",
                                                "48000", "--channels", "1", "--format", "s16", file.string()},
                                               pipewire_->environment());
  ASSERT_TRUE(recorder.has_value());
  EXPECT_TRUE(testing::waitUntil([&] { return (*microphone)->isRunning(); }, std::chrono::seconds(10)));
  // A second and a half of sound in the file (16-bit mono).
  EXPECT_TRUE(testing::waitUntil(
      [&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 44 + 2 * 72'000; },
      std::chrono::seconds(15)));
  recorder->stop();
  const auto heard = testing::readWavFirstChannel(file);
  ASSERT_TRUE(heard.has_value());
  ASSERT_GE(heard->size(), 72'000u);
  const std::span<const float> second(heard->data() + 24'000, 48'000);
  EXPECT_NEAR(testing::typicalFrequency(second, 48'000, 380, 500), 440.0, 440.0 * testing::kPitchTolerance);
  EXPECT_NEAR(testing::rootMeanSquare(second), 0.5 / std::sqrt(2.0), 0.05);

  microphone->reset();
  EXPECT_FALSE(pipewire_->hasNode(SoundServer::microphoneNodeName));
}

TEST_F(PipeWireSoundServerTest, TheMicrophonesCyclesRunAtRealTimePriorityAndTheOpenerKeepsItsOwn) {
  // A connection of this thread's own: the real-time set-up must leave the opener's nice level.
  errno = 0;
  const int niceBefore = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  ASSERT_EQ(errno, 0);
  auto server = PipeWireSoundServer::connect(pipewire_->remote());
  ASSERT_TRUE(server.has_value()) << describe(server.error());
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), niceBefore);

  PulledTone tone;
  auto microphone = (*server)->makeVirtualMicrophone(tone.callbacks());
  ASSERT_TRUE(microphone.has_value()) << describe(microphone.error());
  EXPECT_EQ((*microphone)->cyclePriority(), std::nullopt) << "no cycle has run yet";
  const auto file = suite_.folder() / "priority.wav";
  auto recorder = testing::ChildProcess::start({"pw-record", "--target", SoundServer::microphoneNodeName, "--rate",
                                                "48000", "--channels", "1", file.string()},
                                               pipewire_->environment());
  ASSERT_TRUE(recorder.has_value());
  ASSERT_TRUE(testing::waitUntil([&] { return (*microphone)->cyclePriority().has_value(); },
                                 std::chrono::seconds(10)));
  if (testing::realTimeIsAllowed()) {
    // An ordinary thread here is starved by a loaded machine, and the owner hears each miss.
    EXPECT_TRUE(testing::waitUntil([&] { return (*microphone)->cyclePriority().value_or(0) > 0; },
                                   std::chrono::seconds(10)))
        << "the cycles run on an ordinary thread although the system allows real time";
  }
  // Without the rights RTKit may still grant it; either answer is in range.
  EXPECT_GE((*microphone)->cyclePriority(), 0);
  EXPECT_LE((*microphone)->cyclePriority(), 99);
  recorder->stop();
}

TEST_F(PipeWireSoundServerTest, TheDefaultInputIsReadAndChosenInTheSessionManagersMetadata) {
  EXPECT_EQ(server_->defaultInput(), "test-mic");
  auto microphone = server_->makeVirtualMicrophone({});
  ASSERT_TRUE(microphone.has_value());
  // Made without a claim, it does not take the default on its own.
  EXPECT_EQ(pipewire_->defaultInput(), "test-mic");
  ASSERT_TRUE(server_->setConfiguredDefaultInput(std::string(SoundServer::microphoneNodeName)).has_value());
  EXPECT_TRUE(pipewire_->awaitDefaultInput(SoundServer::microphoneNodeName));
  EXPECT_EQ(pipewire_->configuredDefaultInput(), SoundServer::microphoneNodeName);
  EXPECT_TRUE(testing::waitUntil([&] { return server_->defaultInput() == SoundServer::microphoneNodeName; },
                                 std::chrono::seconds(5)));
  ASSERT_TRUE(server_->setConfiguredDefaultInput(std::nullopt).has_value());
  EXPECT_FALSE(pipewire_->configuredDefaultInput());
  microphone->reset();
  EXPECT_TRUE(pipewire_->awaitDefaultInput("test-mic"));
}

TEST(PipeWireSoundServerUnreachable, NoServerAtTheSocketIsTypedUnreachable) {
  testing::TempDir folder;
  auto server = PipeWireSoundServer::connect((folder.path() / "no-such-socket").string());
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().kind, SoundServerError::Kind::unreachable);
  EXPECT_NE(describe(server.error()).find("not running"), std::string::npos);
}

}  // namespace
}  // namespace tavrel
