// The host program with a PipeWire of the test's own: the reference client sends a tone as
// the phone's microphone; while it does, "Tavrel Microphone" is the default input and a
// recording from the default input holds the tone; afterwards the person's input is the
// default again, also at the next launch after the host was killed holding it. A second phone
// takes the microphone over and the first hears why.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/program_runs.h"
#include "tests/support/missing_part.h"
#include "tests/support/private_pipewire.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_measure.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using testing::ClientProgram;
using testing::HostProgram;

constexpr const char* kMicrophone = "quolm.tavrel.audioplugin.device";

class MicProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::PrivatePipeWire::start(dir.path() / "pipewire");
    if (!started) TAVREL_MISSING_PART() << "no private PipeWire: " << started.error();
    pipewire.emplace(std::move(*started));
    xvfb = testing::XvfbServer::start({.width = 640, .height = 480});
    if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
    // The person shares the microphone (the settings' switch) and chose "test-mic" as input.
    std::filesystem::create_directories(dir.path() / "home/config/tavrel");
    std::ofstream(dir.path() / "home/config/tavrel/quolm.tavrel.json") << R"({"quolm.tavrel.mic.allowed": true})";
    const auto set = testing::runCommand({"pw-metadata", "-n", "default", "0", "default.configured.audio.source",
                                          R"({"name":"test-mic"})", "Spa:String:JSON"},
                                         pipewire->environment());
    ASSERT_EQ(set.exitCode, 0) << set.summary();
    tone = dir.path() / "tone.wav";
    testing::writeToneWav(tone, 440, 8.0, 0.5, 1);
  }

  void startHost() {
    host.reset();
    host.emplace(dir.path() / "home", dir.path(),
                 HostProgram::Options{.display = xvfb->displayName(), .environment = pipewire->environment()});
    port = host->port();
    ASSERT_TRUE(port) << host->log();
  }

  std::vector<std::string> phone(const std::filesystem::path& identity, const std::string& name,
                                 const std::vector<std::string>& extra) {
    std::vector<std::string> arguments = {"127.0.0.1", std::to_string(*port), "--identity", identity.string(),
                                          "--name", name};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  testing::TempDir dir;
  std::filesystem::path identity = dir.path() / "identity";
  std::filesystem::path tone;
  std::optional<testing::PrivatePipeWire> pipewire;
  std::optional<testing::XvfbServer> xvfb;
  std::optional<HostProgram> host;
  std::optional<std::uint16_t> port;
};

TEST_F(MicProgram, ARecordingFromTheDefaultInputHoldsThePhonesToneAndTheInputComesBack) {
  startHost();
  testing::pairNearby(*host, *port, identity, dir.path() / "pair.out");
  {
    ClientProgram speaking(dir.path() / "speak.out", phone(identity, "Test Phone", {"--mic", tone.string(),
                                                                                      "--seconds", "6"}));
    ASSERT_TRUE(pipewire->awaitDefaultInput(kMicrophone)) << speaking.out() << host->log();
    const auto file = dir.path() / "recorded.wav";
    auto recorder = testing::ChildProcess::start(
        {"pw-record", "--rate", "48000", "--channels", "1", "--format", "s16", file.string()}, pipewire->environment());
    ASSERT_TRUE(recorder.has_value());
    EXPECT_TRUE(testing::waitUntil(
        [&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 44 + 2 * 120'000; }, 20s));
    recorder->stop();
    const auto heard = testing::readWavFirstChannel(file);
    ASSERT_TRUE(heard.has_value());
    std::vector<float> loud;
    for (const float s : *heard) {
      if (std::abs(s) > 0.05f || !loud.empty()) loud.push_back(s);
    }
    // A second after the first half second of sound: the start may stutter while it links.
    ASSERT_GE(loud.size(), 72'000u) << "frames heard: " << heard->size() << "\n" << host->log();
    const std::span<const float> second(loud.data() + 24'000, 48'000);
    EXPECT_NEAR(testing::typicalFrequency(second, 48'000, 380, 500), 440.0, 440.0 * testing::kPitchTolerance);
    EXPECT_NEAR(testing::rootMeanSquare(second), 0.5 / std::sqrt(2.0), 0.12);
    EXPECT_EQ(speaking.exitCode(), std::optional<int>(0)) << speaking.out();
    EXPECT_NE(speaking.out().find("mic sent bundles="), std::string::npos) << speaking.out();
  }
  // The phone left: the microphone is released, its node gone and the person's input back.
  EXPECT_TRUE(pipewire->awaitDefaultInput("test-mic")) << host->log();
  EXPECT_EQ(pipewire->configuredDefaultInput(), "test-mic");
  EXPECT_TRUE(host->logShows("TavrelMac:micsink armed — waiting for the first audio")) << host->log();
  EXPECT_TRUE(host->logShows("TavrelMac:micsink stopped")) << host->log();
  EXPECT_TRUE(host->logShows("TavrelMac:mic default restored → test-mic (release) status=0")) << host->log();
  EXPECT_FALSE(pipewire->hasNode(kMicrophone));
}

TEST_F(MicProgram, ASecondPhoneTakesItOverAndAKilledHostsClaimIsGivenBackAtLaunch) {
  startHost();
  testing::pairNearby(*host, *port, identity, dir.path() / "pair.out");
  const auto second = dir.path() / "identity2";
  host->type("p");  // the pairing window opens again for the second phone
  testing::pairNearby(*host, *port, second, dir.path() / "pair2.out");
  ClientProgram first(dir.path() / "first.out", phone(identity, "First Phone", {"--mic", tone.string(), "--seconds", "30"}));
  ASSERT_TRUE(pipewire->awaitDefaultInput(kMicrophone)) << first.out() << host->log();
  ClientProgram newcomer(dir.path() / "second.out",
                         phone(second, "Second Phone", {"--mic", tone.string(), "--seconds", "30"}));
  EXPECT_TRUE(first.shows("mic state active=0 reason=Second Phone is using this computer’s microphone now."))
      << first.out() << host->log();

  // Killed while the microphone is the default: the choice still names it.
  host->kill();
  EXPECT_EQ(pipewire->configuredDefaultInput(), kMicrophone);
  startHost();
  EXPECT_TRUE(pipewire->awaitDefaultInput("test-mic")) << host->log();
  EXPECT_EQ(pipewire->configuredDefaultInput(), "test-mic");
  EXPECT_TRUE(host->logShows("TavrelMac:mic default restored → test-mic (launch) status=0")) << host->log();
}

}  // namespace
}  // namespace tavrel
