// The virtual microphone on the simulated sound server and virtual time: who owns it, the
// sink from arming to the recorded tone, its failures and bounds, and the default input taken
// and given back (also by the next launch after a crash).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "base/manual_scheduler.h"
#include "core/media/aac_eld_encoder.h"
#include "core/protocol/tavrel_constants.h"
#include "host/services/host_mic_default_input_keeper.h"
#include "host/services/host_virtual_mic_service.h"
#include "host/services/host_virtual_mic_sink.h"
#include "platform/audio/sim/sim_sound_server.h"
#include "platform/storage/user_defaults.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_measure.h"

namespace tavrel {
namespace {

constexpr const char* kVirtualMicNode = "quolm.tavrel.audioplugin.device";

HostClientID micClient(std::uint8_t n) {
  HostClientID id;
  id.uuid.bytes[0] = n;
  return id;
}

class HostVirtualMicTest : public ::testing::Test {
 protected:
  HostVirtualMicTest() {
    service.onActiveChanged = [this](std::optional<HostClientID> owner) { owners.push_back(owner); };
    service.onFailure = [this](HostClientID client, const std::string& text) { failures.emplace_back(client, text); };
    sink->onFailure = [this](const std::string& text) { sinkFailures.push_back(text); };
  }

  // The service is the main actor's.
  void activate(bool on, HostClientID client, const std::string& name) {
    onMain([&] { service.setActive(on, client, name); });
  }
  void allow(bool allowed) {
    onMain([&] { service.setAllowed(allowed); });
  }
  void left(HostClientID client) {
    onMain([&] { service.clientLeft(client); });
  }
  template <class F>
  void onMain(F body) {
    scheduler.post(std::move(body));
    scheduler.runUntilIdle();
  }

  // `seconds` of a mono tone as the phone sends it: AAC-ELD, two packets a bundle.
  std::vector<AudioBundle> toneBundles(double hertz, double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 48'000));
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hertz * static_cast<double>(i) / 48'000));
    }
    std::vector<Bytes> packets;
    encoder.encode(samples, packets);
    std::vector<AudioBundle> bundles;
    for (std::size_t i = 0; i + 1 < packets.size(); i += 2) {
      bundles.push_back({sequence++, 0, {packets[i], packets[i + 1]}});
    }
    return bundles;
  }

  // The phone sends a bundle every 20 ms while an application records 10 ms a cycle.
  std::vector<float> sendAndRecord(const std::vector<AudioBundle>& bundles, double seconds) {
    std::vector<float> heard;
    const auto cycles = static_cast<std::size_t>(seconds * 100);
    for (std::size_t cycle = 0; cycle < cycles; ++cycle) {
      if (cycle % 2 == 0 && cycle / 2 < bundles.size()) sink->receive(bundles[cycle / 2]);
      scheduler.advance(0.01);
      const auto block = server->recordMicrophone(480);
      heard.insert(heard.end(), block.begin(), block.end());
    }
    return heard;
  }

  testing::ScopedTavrelHome home;
  testing::LogCapture log;
  ManualScheduler scheduler;
  UserDefaults defaults;
  std::shared_ptr<SimSoundServer> server = std::make_shared<SimSoundServer>();
  HostVirtualMicService service{{scheduler, defaults, [this] { return server->isConnected(); }}};
  std::shared_ptr<HostVirtualMicSink> sink = HostVirtualMicSink::make({scheduler.makeQueue("quolm.tavrel.micsink"), server});
  AacEldEncoder encoder = *AacEldEncoder::make(1, 32'000);
  std::uint32_t sequence = 0;
  std::vector<std::optional<HostClientID>> owners;
  std::vector<std::pair<HostClientID, std::string>> failures;
  std::vector<std::string> sinkFailures;
};

// --- The service

TEST_F(HostVirtualMicTest, RefusalsSayWhyInTheirOwnWords) {
  const auto a = micClient(1);
  activate(true, a, "Ann's phone");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].second, HostVirtualMicService::notAllowedReason);
  EXPECT_TRUE(log.contains("TavrelMac:mic refused — not allowed on this Mac (asked by Ann's phone)"));

  allow(true);
  EXPECT_TRUE(log.contains("TavrelMac:mic allowed=1"));
  EXPECT_EQ(defaults.boolValue(HostVirtualMicService::allowedKey), true);
  server->setConnected(false);
  activate(true, a, "Ann's phone");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[1].second, HostVirtualMicService::noDeviceReason);
  EXPECT_TRUE(log.contains("TavrelMac:mic refused — allowed, but no device in Core Audio"));
  EXPECT_TRUE(owners.empty());
  EXPECT_FALSE(service.owner());
}

TEST_F(HostVirtualMicTest, ANewcomerTakesTheMicrophoneOverAndOnlyTheOwnerTurnsItOff) {
  allow(true);
  const auto a = micClient(1);
  const auto b = micClient(2);
  activate(true, a, "Ann's phone");
  activate(true, b, "Bo\nforged line");
  EXPECT_EQ(service.owner(), b);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].first, a);
  EXPECT_EQ(failures[0].second, "Bo\nforged line is using this computer’s microphone now.");
  // The peer's name reaches the log escaped: it cannot start a line of its own.
  EXPECT_TRUE(log.contains("TavrelMac:mic taken from an incumbent by Bo\\u{a}forged line"));
  EXPECT_EQ(service.ownerName().at(b), "Bo\nforged line");

  activate(false, a, "Ann's phone");
  EXPECT_EQ(service.owner(), b);
  activate(true, b, "Bo");  // asking again reports the owner again
  left(a);
  EXPECT_EQ(service.owner(), b);
  allow(false);  // turned off: the owner loses it
  EXPECT_FALSE(service.owner());
  EXPECT_EQ(owners, (std::vector<std::optional<HostClientID>>{a, b, b, std::nullopt}));
  EXPECT_TRUE(log.contains("TavrelMac:mic released"));
  left(b);
  EXPECT_TRUE(service.ownerName().empty());
}

// --- The sink

TEST_F(HostVirtualMicTest, AnArmedSinkPlaysThePhonesToneIntoTheVirtualMicrophone) {
  sink->arm();
  EXPECT_TRUE(log.contains("TavrelMac:micsink armed — waiting for the first audio"));
  EXPECT_EQ(server->inputs(), (std::vector<std::string>{"sim-microphone", kVirtualMicNode}));
  EXPECT_FALSE(sink->isFeeding());

  sink->setFormat(encoder.format());
  const auto heard = sendAndRecord(toneBundles(440, 2.0), 2.0);
  EXPECT_TRUE(sink->isFeeding());
  // The second second: past the jitter buffer's fill and the codec's delay.
  const std::span<const float> second(heard.data() + 48'000, 48'000);
  EXPECT_NEAR(testing::typicalFrequency(second, 48'000, 300, 600), 440.0, 440.0 * testing::kPitchTolerance);
  EXPECT_NEAR(testing::rootMeanSquare(second), 0.5 / std::sqrt(2.0), 0.1);
  EXPECT_EQ(sink->counters().undecodable, 0);

  sink->stop();
  EXPECT_TRUE(log.contains("TavrelMac:micsink stopped"));
  EXPECT_EQ(server->inputs(), (std::vector<std::string>{"sim-microphone"}));
  EXPECT_EQ(sink->pcmFrames(), 0u);
  EXPECT_EQ(sink->jitterBundles(), 0);
  EXPECT_TRUE(server->recordMicrophone(480).empty());
}

// The owner's format can reach the sink before the reset its own owner change queued.
TEST_F(HostVirtualMicTest, AFormatThatArrivedJustBeforeTheResetIsKept) {
  sink->arm();
  sink->setFormat(encoder.format());
  sink->resetStream();
  const auto heard = sendAndRecord(toneBundles(440, 1.0), 1.0);
  EXPECT_EQ(sink->counters().bundlesDropped, 0);
  EXPECT_GT(testing::rootMeanSquare(std::span<const float>(heard).last(24'000)), 0.2);
}

TEST_F(HostVirtualMicTest, NoDeviceIsASinkFailureWithTheSentence) {
  server->failVirtualMicrophones(SoundServerError{SoundServerError::Kind::lost, "gone"});
  sink->arm();
  EXPECT_EQ(sinkFailures, (std::vector<std::string>{"Tavrel Microphone is not available on this computer."}));
  EXPECT_TRUE(log.contains("TavrelMac:micsink Tavrel Microphone is not available on this computer."));
  EXPECT_FALSE(sink->isArmed());
  sink->stop();
  EXPECT_FALSE(log.contains("TavrelMac:micsink stopped"));
}

TEST_F(HostVirtualMicTest, ABadFormatOrPacketIsOneLineAndACountedDropNeverACrash) {
  sink->arm();
  struct Case {
    const char* what;
    AudioStreamFormat format;
  };
  AudioStreamFormat pcm = encoder.format();
  pcm.codec = 0x6C70636D;  // "lpcm"
  AudioStreamFormat rate = encoder.format();
  rate.sampleRate = 44'100;
  AudioStreamFormat channels = encoder.format();
  channels.channels = 9;
  AudioStreamFormat cookie = encoder.format();
  cookie.magicCookie = {0xFF};
  for (const Case& c : {Case{"codec", pcm}, Case{"rate", rate}, Case{"channels", channels}, Case{"cookie", cookie}}) {
    sink->setFormat(c.format);
    sink->receive({sequence++, 0, {{1, 2, 3}, {4}}});
    scheduler.advance(0.1);
  }
  EXPECT_EQ(sink->counters().badFormats, 4);
  EXPECT_EQ(sink->counters().bundlesDropped, 4);
  EXPECT_EQ(log.count("TavrelMac:micsink format refused"), 4u);

  // Garbage under a good format: dropped and told once, and the stream goes on.
  sink->setFormat(encoder.format());
  std::vector<AudioBundle> bundles;
  for (int i = 0; i < 10; ++i) bundles.push_back({sequence++, 0, {Bytes(40, 0xA5), Bytes(3, 0x00)}});
  for (auto& tone : toneBundles(440, 1.0)) bundles.push_back(tone);
  const auto heard = sendAndRecord(bundles, 1.2);
  EXPECT_GT(sink->counters().undecodable, 0);
  EXPECT_EQ(log.count("TavrelMac:micsink packet dropped"), 1u);
  EXPECT_GT(testing::rootMeanSquare(std::span<const float>(heard).last(24'000)), 0.2);
}

// A step between samples that a 440 Hz tone of 0.5 (0.029 at most), through the codec, stays
// under.
constexpr float kStepBound = 0.04f;

// The largest step between two samples one after the other: a cut from the middle of a wave to
// silence (or back) is a step as large as the wave, which the ear hears as a click.
float largestStep(std::span<const float> samples) {
  float largest = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) largest = std::max(largest, std::abs(samples[i] - samples[i - 1]));
  return largest;
}

// A bundle that never comes and a stall of the network are heard as a softer, shorter tone,
// never as a click: the gap is concealed and faded out, and the audio after it fades in.
TEST_F(HostVirtualMicTest, ALostBundleAndAStallAreConcealedWithoutAClick) {
  sink->arm();
  sink->setFormat(encoder.format());
  auto bundles = toneBundles(440, 3.0);
  // One bundle lost at 1 s, and from 2 s the next ones a quarter of a second late.
  bundles.erase(bundles.begin() + 50);
  std::vector<float> heard;
  std::size_t sent = 0;
  for (std::size_t cycle = 0; cycle < 350; ++cycle) {
    const std::size_t due = cycle < 200 ? cycle / 2 : (cycle < 225 ? 100 : (cycle - 25) / 2);
    while (sent < bundles.size() && sent <= due) sink->receive(bundles[sent++]);
    scheduler.advance(0.01);
    const auto block = server->recordMicrophone(480);
    heard.insert(heard.end(), block.begin(), block.end());
  }
  const auto counters = sink->counters();
  EXPECT_GT(counters.underruns, 0) << "the stall ran the buffer dry";
  // A 440 Hz wave of 0.5 steps at most 0.03 a sample; what the codec adds stays well below a cut.
  const std::span<const float> after(heard.data() + 24'000, heard.size() - 24'000);
  EXPECT_LT(largestStep(after), 0.1f);
  EXPECT_GT(testing::rootMeanSquare(std::span<const float>(heard).last(24'000)), 0.2) << "the tone comes back";
}

// Whatever the network does, every join the sink makes (a concealment, a trim of a buffer
// grown too deep, the audio back after a stall) keeps the waveform free of steps: the largest
// step between two samples stays near the tone's own, which a cut (or a jump between two
// points of the wave) would exceed many times over. Each case also shows that it took the road
// it is named after.
TEST_F(HostVirtualMicTest, NoJoinStepsOutOfTheWaveWhateverTheNetworkDoes) {
  constexpr double kNever = 1e9;
  enum class Road : std::uint8_t { concealed, trimmed, underrun };
  struct Case {
    const char* what;
    std::size_t cycleFrames;  // what the application records a cycle
    // When bundle `i` (20 ms each, sent from 0 ms) reaches the host, in ms; kNever: it never does.
    double (*arrivesAt)(std::size_t i);
    Road road;
  };
  const Case cases[] = {
      {"a lost bundle", 480, [](std::size_t i) { return i == 50 ? kNever : 20.0 * i; }, Road::concealed},
      {"a bundle past its turn", 480, [](std::size_t i) { return 20.0 * i + (i == 50 ? 150 : 0); }, Road::concealed},
      {"two lost in a row, cycles of 1024", 1024,
       [](std::size_t i) { return i == 50 || i == 51 ? kNever : 20.0 * i; }, Road::concealed},
      {"five early: trimmed on the settle", 480, [](std::size_t i) { return i < 60 ? 20.0 * i : 20.0 * (i - 5); },
       Road::trimmed},
      {"a flood: trimmed at once", 480, [](std::size_t i) { return i < 60 ? 20.0 * i : 20.0 * (i - 15); },
       Road::trimmed},
      {"a flood, cycles of 1024", 1024, [](std::size_t i) { return i < 60 ? 20.0 * i : 20.0 * (i - 15); },
       Road::trimmed},
      {"a stall", 480, [](std::size_t i) { return i < 50 ? 20.0 * i : 20.0 * i + 250; }, Road::underrun},
      {"a stall, cycles of 1024", 1024, [](std::size_t i) { return i < 50 ? 20.0 * i : 20.0 * i + 250; },
       Road::underrun},
      // The cycle that runs dry finds most of its frames still there: the few missing fade out.
      {"a stall, cycles of 830", 830, [](std::size_t i) { return i < 51 ? 20.0 * i : 20.0 * i + 250; },
       Road::underrun},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A sink of its own, so that its counters tell this case's road.
    auto sink = HostVirtualMicSink::make({scheduler.makeQueue("quolm.tavrel.micsink"), server});
    sink->arm();
    sink->setFormat(encoder.format());
    const auto bundles = toneBundles(440, 4.0);
    std::vector<std::size_t> order(bundles.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return c.arrivesAt(a) < c.arrivesAt(b); });
    std::vector<float> heard;
    std::size_t sent = 0;
    double now = 0;
    // Counted once the buffer has filled and before the tone ends, both of which the sink
    // counts as underruns.
    HostVirtualMicSink::Counters filled;
    HostVirtualMicSink::Counters counters;
    while (now < 4'500) {
      if (now < 500) filled = sink->counters();
      if (now < 3'500) counters = sink->counters();
      while (sent < order.size() && c.arrivesAt(order[sent]) <= now) sink->receive(bundles[order[sent++]]);
      now += 1000.0 * static_cast<double>(c.cycleFrames) / 48'000;
      scheduler.advance(static_cast<double>(c.cycleFrames) / 48'000);
      const auto block = server->recordMicrophone(c.cycleFrames);
      heard.insert(heard.end(), block.begin(), block.end());
    }
    // (A late bundle or a flood also deepens the buffer, which runs a short refill.)
    switch (c.road) {
      case Road::concealed:
        EXPECT_GT(counters.concealed, 0);
        break;
      case Road::trimmed:
        EXPECT_GT(counters.jitterDropped, 0);
        break;
      case Road::underrun:
        EXPECT_GT(counters.underruns, filled.underruns);
        break;
    }
    // Past the first half second (the buffer's fill and the codec's start). A 440 Hz wave of
    // 0.5 steps at most 0.029 a sample; the codec's noise adds a little.
    const std::span<const float> after(heard.data() + 24'000, 3 * 48'000);
    EXPECT_LT(largestStep(after), kStepBound);
    EXPECT_GT(testing::rootMeanSquare(after), 0.25) << "the tone plays on";
    sink->stop();
  }
}

TEST_F(HostVirtualMicTest, AFloodAndAStallStayBoundedAndAreCounted) {
  sink->arm();
  sink->setFormat(encoder.format());
  // Flood: ten seconds of bundles at once, nobody recording.
  for (const auto& bundle : toneBundles(440, 10.0)) sink->receive(bundle);
  scheduler.advance(1.0);
  EXPECT_LE(sink->pcmFrames(), HostVirtualMicSink::maxPcmFrames);
  EXPECT_LE(sink->jitterBundles(), 20);  // the jitter buffer trims itself to 400 ms at most
  EXPECT_GT(sink->counters().jitterDropped, 400);
  // Stall: an application records one second with nothing arriving.
  sendAndRecord({}, 1.0);
  const auto counters = sink->counters();
  EXPECT_GT(counters.underruns, 0);
  EXPECT_EQ(sink->pcmFrames(), 0u);
  EXPECT_EQ(counters.framesPlayed + counters.underruns, 48'000);
}

// --- The default input

class MicDefaultInputTest : public HostVirtualMicTest {
 protected:
  std::unique_ptr<HostMicDefaultInputKeeper> keeper() {
    return std::make_unique<HostMicDefaultInputKeeper>(server, defaults);
  }
  std::unique_ptr<VirtualMicrophone> device = *server->makeVirtualMicrophone({});
};

TEST_F(MicDefaultInputTest, ClaimTakesTheDefaultInputAndRestoreGivesThePersonsChoiceBack) {
  server->addInput("usb-headset");
  (void)server->setConfiguredDefaultInput("usb-headset");
  auto input = keeper();
  input->claim();
  input->claim();  // again while claimed: the saved choice stays the person's
  EXPECT_TRUE(input->active);
  EXPECT_EQ(server->defaultInput(), kVirtualMicNode);
  EXPECT_EQ(defaults.stringValue(HostMicDefaultInputKeeper::beforeKey), "usb-headset");
  EXPECT_EQ(defaults.boolValue(HostMicDefaultInputKeeper::claimedKey), true);

  input->restoreSaved("release");
  EXPECT_FALSE(input->active);
  EXPECT_EQ(server->configuredDefaultInput(), "usb-headset");
  EXPECT_FALSE(defaults.stringValue(HostMicDefaultInputKeeper::beforeKey));
  EXPECT_FALSE(defaults.boolValue(HostMicDefaultInputKeeper::claimedKey));
  EXPECT_TRUE(log.contains("TavrelMac:mic default restored → usb-headset (release) status=0"));
}

TEST_F(MicDefaultInputTest, TheNextLaunchRepairsAClaimACrashLeftBehind) {
  server->addInput("usb-headset");
  (void)server->setConfiguredDefaultInput("usb-headset");
  keeper()->claim();  // the run ends here without a restore
  device.reset();     // and its node goes with the process
  EXPECT_EQ(server->configuredDefaultInput(), kVirtualMicNode);

  keeper()->restoreAtLaunch();
  EXPECT_EQ(server->configuredDefaultInput(), "usb-headset");
  EXPECT_TRUE(log.contains("TavrelMac:mic default restored → usb-headset (launch) status=0"));
  log = {};
  keeper()->restoreAtLaunch();  // nothing claimed: nothing done
  EXPECT_FALSE(log.contains("TavrelMac:mic default restored"));
}

TEST_F(MicDefaultInputTest, AGoneOrMissingChoiceFallsBackAndAPersonsNewChoiceIsKept) {
  struct Case {
    const char* what;
    std::optional<std::string> before;
    bool removeBefore;
    std::optional<std::string> chosenMeanwhile;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"automatic before: automatic again", std::nullopt, false, std::nullopt, std::nullopt},
      {"saved input gone: another input", "usb-headset", true, std::nullopt, "sim-microphone"},
      {"chosen meanwhile: kept", "usb-headset", false, "sim-microphone", "sim-microphone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server->addInput("usb-headset");
    (void)server->setConfiguredDefaultInput(c.before);
    auto input = keeper();
    input->claim();
    if (c.removeBefore) server->removeInput("usb-headset");
    if (c.chosenMeanwhile) (void)server->setConfiguredDefaultInput(c.chosenMeanwhile);
    input->restoreSaved("release");
    EXPECT_EQ(server->configuredDefaultInput(), c.expected);
    server->removeInput("usb-headset");
  }
}

TEST_F(MicDefaultInputTest, WithNoOtherInputItSaysSo) {
  server->removeInput("sim-microphone");
  auto input = keeper();
  input->claim();
  input->restoreSaved("release");
  EXPECT_TRUE(log.contains(
      "TavrelMac:mic default — Tavrel Microphone is the default and there is no other input (release)"));
}

}  // namespace
}  // namespace tavrel
