#include "host/services/host_sound_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "base/manual_scheduler.h"
#include "core/media/aac_eld_encoder.h"
#include "core/media/aac_eld_test_support.h"
#include "platform/audio/sim/sim_sound_server.h"
#include "platform/storage/user_defaults.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

HostClientID soundClient(std::uint8_t n) {
  HostClientID id;
  id.uuid.bytes[0] = n;
  return id;
}

// Everything the service hands its owner, in order.
struct SoundEvent {
  enum class Kind { format, bundle, failure, mute } kind;
  HostClientID client;
  AudioStreamFormat format;
  AudioBundle bundle;
  std::string text;
};

class HostSoundServiceTest : public ::testing::Test {
 protected:
  HostSoundServiceTest() { remake(); }

  void remake() {
    service.reset();
    service = HostSoundService::make({scheduler.makeQueue("quolm.tavrel.audio"), server, defaults});
    service->onFormat = [this](HostClientID id, const AudioStreamFormat& format) {
      events.push_back({SoundEvent::Kind::format, id, format, {}, {}});
    };
    service->onBundle = [this](HostClientID id, const AudioBundle& bundle) {
      events.push_back({SoundEvent::Kind::bundle, id, {}, bundle, {}});
    };
    service->onFailure = [this](HostClientID id, const std::string& text) {
      events.push_back({SoundEvent::Kind::failure, id, {}, {}, text});
    };
    service->onMuteChanged = [this](bool held, const std::string& text) {
      events.push_back({SoundEvent::Kind::mute, {}, {}, {}, std::string(held ? "held " : "released ") + text});
    };
  }

  // Plays `seconds` of a stereo tone in blocks of 1024 frames, as the server's thread would.
  void playTone(double hertz, double seconds) {
    const int frames = static_cast<int>(seconds * 48'000);
    for (int start = 0; start < frames; start += 1024) {
      std::vector<float> block;
      for (int i = start; i < std::min(frames, start + 1024); ++i) {
        const auto s = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hertz * (played + i) / 48'000.0));
        block.push_back(s);
        block.push_back(s);
      }
      server->play(block, 1'000'000'000ULL + static_cast<std::uint64_t>((played + start) * 1e9 / 48'000));
      scheduler.runUntilIdle();
    }
    played += frames;
  }

  std::vector<SoundEvent> of(SoundEvent::Kind kind, std::optional<HostClientID> client = std::nullopt) const {
    std::vector<SoundEvent> out;
    for (const auto& e : events) {
      if (e.kind == kind && (!client || e.client == *client)) out.push_back(e);
    }
    return out;
  }

  testing::ScopedTavrelHome home;
  ManualScheduler scheduler;
  UserDefaults defaults;
  std::shared_ptr<SimSoundServer> server = std::make_shared<SimSoundServer>();
  std::shared_ptr<HostSoundService> service;
  std::vector<SoundEvent> events;
  int played = 0;
};

TEST_F(HostSoundServiceTest, AListenerHearsTheFormatThenBundlesThatDecodeToTheTonePlayed) {
  const auto a = soundClient(1);
  service->setListening(true, a, false);
  scheduler.runUntilIdle();
  EXPECT_EQ(server->runningCaptures(), 1);
  playTone(440, 0.5);

  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.front().kind, SoundEvent::Kind::format);
  const AudioStreamFormat format = events.front().format;
  EXPECT_EQ(format.codec, AacEldEncoder::fourCC);
  EXPECT_EQ(format.sampleRate, 48'000u);
  EXPECT_EQ(format.channels, 2);
  EXPECT_EQ(format.framesPerPacket, 480u);
  EXPECT_EQ(format.bitrate, 128'000u);

  const auto bundles = of(SoundEvent::Kind::bundle, a);
  ASSERT_GE(bundles.size(), 22u);  // 0.5 s is 25 bundles of 20 ms, less the frame that waits
  testing::AacOracle oracle(format.magicCookie);
  ASSERT_TRUE(oracle.opened());
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    const AudioBundle& b = bundles[i].bundle;
    EXPECT_EQ(b.sequence, i);
    ASSERT_EQ(b.packets.size(), 2u);
    // Each bundle starts 960 frames (20 ms) after the one before, from the first sample's time.
    EXPECT_NEAR(static_cast<double>(b.hostTimeNanos), 1e9 + static_cast<double>(i) * 20e6, 1e3);
    EXPECT_TRUE(oracle.decodeAll(b.packets));
  }
  const auto& left = oracle.samples().at(0);
  const std::span<const float> steady(left.data() + 4'800, left.size() - 4'800);
  const auto peak = testing::strongest(steady, 400, 480);
  EXPECT_NEAR(peak.hertz, 440, 1.0);
  EXPECT_NEAR(peak.amplitude, 0.5, 0.1);
}

TEST_F(HostSoundServiceTest, DataSaverListenersGetMonoAndAChangeAnnouncesTheNewFormatFirst) {
  const auto a = soundClient(1);
  service->setListening(true, a, true);
  scheduler.runUntilIdle();
  playTone(440, 0.1);
  ASSERT_EQ(of(SoundEvent::Kind::format, a).size(), 1u);
  EXPECT_EQ(of(SoundEvent::Kind::format, a)[0].format.channels, 1);
  EXPECT_EQ(of(SoundEvent::Kind::format, a)[0].format.bitrate, 32'000u);
  const std::size_t before = events.size();

  service->setReducedProfile(false, a);
  service->setReducedProfile(false, a);  // no change: no second announcement
  scheduler.runUntilIdle();
  playTone(440, 0.1);
  ASSERT_GT(events.size(), before + 1);
  EXPECT_EQ(events[before].kind, SoundEvent::Kind::format);
  EXPECT_EQ(events[before].format.channels, 2);
  EXPECT_EQ(events[before].format.bitrate, 128'000u);
  EXPECT_EQ(of(SoundEvent::Kind::format, a).size(), 2u);
  // The sequence runs on across the change.
  const auto bundles = of(SoundEvent::Kind::bundle, a);
  for (std::size_t i = 0; i < bundles.size(); ++i) EXPECT_EQ(bundles[i].bundle.sequence, i);

  // A client that does not listen is ignored.
  service->setReducedProfile(true, soundClient(9));
  scheduler.runUntilIdle();
  EXPECT_TRUE(of(SoundEvent::Kind::format, soundClient(9)).empty());
}

TEST_F(HostSoundServiceTest, TheCaptureRunsWhileAnybodyListensAndStopsWithTheLast) {
  const auto a = soundClient(1);
  const auto b = soundClient(2);
  service->setListening(true, a, false);
  service->setListening(true, b, true);
  scheduler.runUntilIdle();
  EXPECT_EQ(server->runningCaptures(), 1);
  EXPECT_EQ(service->listenerCount(), 2);
  playTone(440, 0.1);
  EXPECT_FALSE(of(SoundEvent::Kind::bundle, a).empty());
  EXPECT_FALSE(of(SoundEvent::Kind::bundle, b).empty());

  service->setListening(false, a, false);
  scheduler.runUntilIdle();
  EXPECT_EQ(server->runningCaptures(), 1);
  const auto aBundles = of(SoundEvent::Kind::bundle, a).size();
  playTone(440, 0.1);
  EXPECT_EQ(of(SoundEvent::Kind::bundle, a).size(), aBundles);

  service->setListening(false, b, false);
  scheduler.runUntilIdle();
  EXPECT_EQ(server->runningCaptures(), 0);
  EXPECT_FALSE(service->isCapturing());
}

TEST_F(HostSoundServiceTest, CaptureFailuresReachEveryListenerWithTheirSentence) {
  struct Case {
    const char* name;
    bool failAtStart;
    std::string prefix;
  };
  const Case cases[] = {
      {"refused at start", true, "Tavrel couldn’t start Computer Sound on this computer. "},
      {"ended while running", false, "Computer Sound stopped when this computer changed its sound output. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    server->failCaptures(c.failAtStart ? std::optional(SoundServerError{SoundServerError::Kind::unreachable, "x"})
                                       : std::nullopt);
    service->setListening(true, soundClient(1), false);
    service->setListening(true, soundClient(2), false);
    scheduler.runUntilIdle();
    if (!c.failAtStart) server->endCaptures({SoundServerError::Kind::lost, "the output went away"});
    scheduler.runUntilIdle();
    const auto failures = of(SoundEvent::Kind::failure);
    ASSERT_EQ(failures.size(), 2u);
    for (const auto& f : failures) EXPECT_TRUE(f.text.starts_with(c.prefix)) << f.text;
    EXPECT_EQ(service->listenerCount(), 0);
    EXPECT_EQ(server->runningCaptures(), 0);
  }
  // Afterwards a listener starts a fresh capture.
  server->failCaptures(std::nullopt);
  service->setListening(true, soundClient(3), false);
  scheduler.runUntilIdle();
  EXPECT_EQ(server->runningCaptures(), 1);
}

TEST_F(HostSoundServiceTest, AStalledQueueDropsCapturedBlocksBeyondItsBound) {
  service->setListening(true, soundClient(1), false);
  scheduler.runUntilIdle();
  events.clear();
  const std::vector<float> block(2 * 960, 0.1f);
  for (int i = 0; i < HostSoundService::maxPendingBlocks + 40; ++i) server->play(block, 0);
  scheduler.runUntilIdle();
  // Each block of 960 frames makes one bundle; the blocks past the bound were never queued.
  EXPECT_EQ(of(SoundEvent::Kind::bundle).size(), static_cast<std::size_t>(HostSoundService::maxPendingBlocks));
}

TEST_F(HostSoundServiceTest, KeepMacSilentQuietsTheSpeakersWhileTheSoundStillReachesListeners) {
  server->addOutput("sim-headphones");
  ASSERT_TRUE(server->setConfiguredDefaultOutput("sim-headphones").has_value());
  service->setListening(true, soundClient(1), false);
  service->setMuteHeld(true);
  scheduler.runUntilIdle();
  EXPECT_TRUE(service->isMuteHeld());
  EXPECT_EQ(server->defaultOutput(), HostSoundService::silentOutputName);
  EXPECT_EQ(defaults.boolValue(HostSoundService::claimedKey), true);
  EXPECT_EQ(defaults.stringValue(HostSoundService::beforeKey), "sim-headphones");

  const auto audible = server->audibleFrames();
  playTone(440, 0.1);
  EXPECT_EQ(server->audibleFrames(), audible);
  EXPECT_FALSE(of(SoundEvent::Kind::bundle).empty());

  service->setMuteHeld(false);
  scheduler.runUntilIdle();
  EXPECT_EQ(server->configuredDefaultOutput(), "sim-headphones");
  EXPECT_EQ(server->defaultOutput(), "sim-headphones");
  EXPECT_EQ(std::ranges::count(server->outputs(), HostSoundService::silentOutputName), 0);
  EXPECT_FALSE(defaults.contains(HostSoundService::claimedKey));
  EXPECT_FALSE(defaults.contains(HostSoundService::beforeKey));
  playTone(440, 0.1);
  EXPECT_GT(server->audibleFrames(), audible);
  EXPECT_TRUE(of(SoundEvent::Kind::mute).empty());
}

TEST_F(HostSoundServiceTest, KeepMacSilentWithoutAChosenDefaultLeavesTheChoiceOpenAgain) {
  service->setMuteHeld(true);
  scheduler.runUntilIdle();
  EXPECT_EQ(server->defaultOutput(), HostSoundService::silentOutputName);
  service->shutdown();
  EXPECT_FALSE(service->isMuteHeld());
  EXPECT_EQ(server->configuredDefaultOutput(), std::nullopt);
  EXPECT_EQ(server->defaultOutput(), "sim-speakers");
}

TEST_F(HostSoundServiceTest, KeepMacSilentThatCannotStartSaysSoAndStoresNothing) {
  server->failSilentOutputs(SoundServerError{SoundServerError::Kind::refused, "no null sinks here"});
  service->setMuteHeld(true);
  scheduler.runUntilIdle();
  const auto mutes = of(SoundEvent::Kind::mute);
  ASSERT_EQ(mutes.size(), 1u);
  EXPECT_TRUE(mutes[0].text.starts_with("released Keep This Computer Silent couldn’t start on this computer. ")) << mutes[0].text;
  EXPECT_NE(mutes[0].text.find("no null sinks here"), std::string::npos);
  EXPECT_FALSE(service->isMuteHeld());
  EXPECT_FALSE(defaults.contains(HostSoundService::claimedKey));
  EXPECT_EQ(server->defaultOutput(), "sim-speakers");
}

TEST_F(HostSoundServiceTest, APersonChoosingAnotherOutputEndsKeepMacSilentAndKeepsTheirChoice) {
  server->addOutput("sim-headphones");
  service->setMuteHeld(true);
  scheduler.runUntilIdle();
  ASSERT_TRUE(server->setConfiguredDefaultOutput("sim-headphones").has_value());
  scheduler.runUntilIdle();
  const auto mutes = of(SoundEvent::Kind::mute);
  ASSERT_EQ(mutes.size(), 1u);
  EXPECT_TRUE(mutes[0].text.starts_with("released Keep This Computer Silent stopped when this computer changed its "
                                        "sound output. "))
      << mutes[0].text;
  EXPECT_FALSE(service->isMuteHeld());
  EXPECT_EQ(server->configuredDefaultOutput(), "sim-headphones");
  EXPECT_EQ(std::ranges::count(server->outputs(), HostSoundService::silentOutputName), 0);
  EXPECT_FALSE(defaults.contains(HostSoundService::claimedKey));
}

TEST_F(HostSoundServiceTest, ALaunchAfterACrashPutsBackTheOutputTheHoldHadTaken) {
  server->addOutput("sim-headphones");
  // What a run that crashed while holding leaves: the claim stored, the choice still naming the
  // silent output (which went with the dead process's connection).
  ASSERT_TRUE(defaults.setBool(HostSoundService::claimedKey, true).has_value());
  ASSERT_TRUE(defaults.setString(HostSoundService::beforeKey, "sim-headphones").has_value());
  ASSERT_TRUE(server->setConfiguredDefaultOutput(HostSoundService::silentOutputName).has_value());
  service->restoreAtLaunch();
  scheduler.runUntilIdle();
  EXPECT_EQ(server->configuredDefaultOutput(), "sim-headphones");
  EXPECT_FALSE(defaults.contains(HostSoundService::claimedKey));
  EXPECT_FALSE(defaults.contains(HostSoundService::beforeKey));

  // A person who chose another output before the relaunch keeps it; the claim is dropped.
  ASSERT_TRUE(defaults.setBool(HostSoundService::claimedKey, true).has_value());
  ASSERT_TRUE(defaults.setString(HostSoundService::beforeKey, "sim-headphones").has_value());
  ASSERT_TRUE(server->setConfiguredDefaultOutput("sim-speakers").has_value());
  service->restoreAtLaunch();
  scheduler.runUntilIdle();
  EXPECT_EQ(server->configuredDefaultOutput(), "sim-speakers");
  EXPECT_FALSE(defaults.contains(HostSoundService::claimedKey));
}

TEST_F(HostSoundServiceTest, ShutdownForgetsListenersStopsTheCaptureAndGivesTheSpeakersBack) {
  service->setListening(true, soundClient(1), false);
  service->setMuteHeld(true);
  scheduler.runUntilIdle();
  service->shutdown();
  EXPECT_EQ(service->listenerCount(), 0);
  EXPECT_EQ(server->runningCaptures(), 0);
  EXPECT_EQ(server->defaultOutput(), "sim-speakers");
  events.clear();
  playTone(440, 0.1);
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace tavrel
