// The encoder's session and settings, on the simulated backend.

#include "core/media/h265_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/media/h265_encoder_test_support.h"

namespace tavrel {
namespace {

using namespace encoder_property;
using testing::LogCapture;
using testing::SimEncoderTest;
using Dimensions = H265Encoder::Dimensions;

TEST(H265EncoderStatics, EncodeDimensions) {
  struct Case {
    std::int32_t width, height;
    double scale;
    Dimensions expected;
  };
  const Case cases[] = {
      {1920, 1080, 0.5, {960, 540}},
      {1921, 1081, 0.5, {960, 540}},  // 960.5 -> 961 -> 960, 540.5 -> 541 -> 540
      {100, 100, 0.1, {24, 24}},      // raised to 0.25: 25 -> 24
      {40, 40, 0.25, {16, 16}},       // 10 raised to 16
      {1921, 1081, 1.0, {1921, 1081}},
      {1920, 1080, 2.0, {1920, 1080}},
      {0, 500, 0.5, {0, 500}},
      {-4, 500, 0.5, {-4, 500}},
      {1000, 800, std::numeric_limits<double>::quiet_NaN(), {250, 200}},
      {1000, 800, -1.0, {250, 200}},
      {1001, 799, 0.75, {750, 598}},  // 750.75 -> 751 -> 750, 599.25 -> 599 -> 598
  };
  for (const Case& c : cases) {
    EXPECT_EQ(H265Encoder::encodeDimensions(c.width, c.height, c.scale), c.expected)
        << c.width << "x" << c.height << " @" << c.scale;
  }
}

TEST(H265EncoderStatics, CeilingBitrateHasAFloor) {
  EXPECT_EQ(H265Encoder::ceilingBitrate(640, 360), 4'000'000);
  EXPECT_EQ(H265Encoder::ceilingBitrate(1920, 1080), 4 * 1920 * 1080);
  EXPECT_EQ(H265Encoder::ceilingBitrate(0, 0), 4'000'000);
}

TEST(H265EncoderStatics, ErrorDescriptions) {
  EXPECT_EQ(H265EncoderError::sessionCreationFailed(-13003).description(),
            "Encoder session creation failed (-13003)");
  EXPECT_EQ(H265EncoderError::configurationFailed("AverageBitRate", -13001).description(),
            "Encoder configure AverageBitRate failed (-13001)");
  EXPECT_EQ(H265EncoderError::preparationFailed(7).description(), "Encoder prepare failed (7)");
  EXPECT_EQ(H265EncoderError::encodingFailed(-12903).description(), "Encode failed (-12903)");
}

TEST(H265EncoderStatics, WarmUpMakesAndDiscardsASmallSession) {
  SimEncoderBackend backend;
  LogCapture log;
  H265Encoder::warmUp(backend);
  const auto sessions = backend.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].spec, (EncoderSessionSpec{16, 16, true}));
  EXPECT_TRUE(sessions[0].invalidated);
  const auto lines = log.lines("TavrelMac:encoder warm-up ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" ms status=0")) << lines[0];
}

class H265EncoderSessionTest : public SimEncoderTest {};

TEST_F(H265EncoderSessionTest, BitrateReadersBeforeAndAfterASession) {
  EXPECT_EQ(encoder->currentCeilingBitrate(), 0);
  EXPECT_EQ(encoder->currentEffectiveCeilingBitrate(), 0);
  EXPECT_EQ(encoder->currentBitrate(), 4'000'000);
  encoder->setPolicyCeilingBitrate(2'000'000);
  EXPECT_EQ(encoder->currentBitrate(), 2'000'000);

  ASSERT_TRUE(encoder->configure(1920, 1080, 1.0).has_value());
  EXPECT_EQ(encoder->currentCeilingBitrate(), 4 * 1920 * 1080);
  EXPECT_EQ(encoder->currentEffectiveCeilingBitrate(), 2'000'000);
  EXPECT_EQ(encoder->currentBitrate(), 2'000'000);
  encoder->setPolicyCeilingBitrate(std::nullopt);
  EXPECT_EQ(encoder->currentBitrate(), 4 * 1920 * 1080);

  encoder->setTargetBitrate(100'000);  // stored as the minimum
  EXPECT_EQ(encoder->currentBitrate(), 150'000);
  scheduler.runUntilIdle();
  const auto before = backend->sessions()[0].properties.size();
  encoder->setTargetBitrate(120'000);  // also the minimum: nothing changes
  scheduler.runUntilIdle();
  EXPECT_EQ(backend->sessions()[0].properties.size(), before);
  encoder->resetTargetBitrate();
  EXPECT_EQ(encoder->currentBitrate(), 4 * 1920 * 1080);
}

TEST_F(H265EncoderSessionTest, ConfigureBuildsASessionWithItsPropertiesInOrder) {
  LogCapture log;
  encoder->setExpectedFrameRate(30);
  {
    detail::RunScope onMainActor(&scheduler);  // the caller waits on the main actor
    ASSERT_TRUE(encoder->configure(1920, 1080, 0.5).has_value());
  }
  EXPECT_EQ(encoder->currentEncodeSize(), (Dimensions{960, 540}));
  EXPECT_EQ(encoder->requestedEncodeSize(), (Dimensions{960, 540}));

  const auto sessions = backend->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].spec, (EncoderSessionSpec{960, 540, true}));
  std::vector<EncoderProperty> asked;
  for (const auto& record : sessions[0].properties) asked.push_back(record.property);
  const std::vector<EncoderProperty> expected{
      RealTime{true},
      AllowFrameReordering{false},
      ExpectedFrameRate{30},
      MaxKeyFrameInterval{600},
      MaxKeyFrameIntervalDuration{10.0},
      ProfileLevel{VideoProfile::hevcMainAutoLevel},
      PixelTransfer{ScalingMode::normal, DownsamplingMode::average},  // 1920x1080 arrives, 960x540 is encoded
      AverageBitRate{4'000'000},
      DataRateLimits{4'000'000 * 1.5 / 8, 1.0},
  };
  EXPECT_EQ(asked, expected);
  EXPECT_EQ(sessions[0].prepareCalls, 1);

  EXPECT_EQ(log.lines("TavrelMac:encoder "),
            (std::vector<std::string>{
                "TavrelMac:encoder reconfigure 0x0 -> 960x540 src=1920x1080 scale=0.50 generation=1",
                "TavrelMac:encoder using simulated HEVC encoder (low-latency spec)"}));
  // Virtual time stands still; the configure ran on the main actor.
  EXPECT_EQ(log.lines("Tavrel:encoder "),
            (std::vector<std::string>{"Tavrel:encoder configure wait=0.0ms work=0.0ms total=0.0ms main=1"}));
}

TEST_F(H265EncoderSessionTest, LiveSettingsReachTheSessionAndSurviveARebuild) {
  ASSERT_TRUE(encoder->configure(640, 360, 1.0).has_value());
  const auto propertiesFrom = [&](std::size_t session, std::size_t first) {
    std::vector<EncoderProperty> out;
    const auto records = backend->sessions()[session].properties;
    for (std::size_t i = first; i < records.size(); ++i) out.push_back(records[i].property);
    return out;
  };
  std::size_t seen = backend->sessions()[0].properties.size();
  const auto step = [&](auto&& change, std::vector<EncoderProperty> expected) {
    change();
    scheduler.runUntilIdle();
    EXPECT_EQ(propertiesFrom(0, seen), expected);
    seen = backend->sessions()[0].properties.size();
  };

  step([&] { encoder->setTargetBitrate(3'000'000); },
       {AverageBitRate{3'000'000}, DataRateLimits{3'000'000 * 1.5 / 8, 1.0}});
  // A policy ceiling widens the burst allowance and lengthens the key-frame interval.
  step([&] { encoder->setPolicyCeilingBitrate(2'000'000); },
       {AverageBitRate{2'000'000}, DataRateLimits{2'000'000 * 2.5 / 8, 1.0}, MaxKeyFrameInterval{18000},
        MaxKeyFrameIntervalDuration{300.0}});
  step([&] { encoder->setPolicyCeilingBitrate(2'000'000); }, {});
  step([&] { encoder->setPolicyCeilingBitrate(std::nullopt); },
       {AverageBitRate{3'000'000}, DataRateLimits{3'000'000 * 1.5 / 8, 1.0}, MaxKeyFrameInterval{600},
        MaxKeyFrameIntervalDuration{10.0}});
  step([&] { encoder->setHostOwnsKeyframeCadence(true); },
       {MaxKeyFrameInterval{18000}, MaxKeyFrameIntervalDuration{300.0}});
  // While the host owns the cadence, a policy ceiling leaves the interval long either way.
  step([&] { encoder->setPolicyCeilingBitrate(5'000'000); },
       {AverageBitRate{3'000'000}, DataRateLimits{3'000'000 * 2.5 / 8, 1.0}, MaxKeyFrameInterval{18000},
        MaxKeyFrameIntervalDuration{300.0}});
  step([&] { encoder->setPolicyCeilingBitrate(std::nullopt); },
       {AverageBitRate{3'000'000}, DataRateLimits{3'000'000 * 1.5 / 8, 1.0}, MaxKeyFrameInterval{18000},
        MaxKeyFrameIntervalDuration{300.0}});
  step([&] { encoder->setExpectedFrameRate(0); }, {ExpectedFrameRate{1}});
  step([&] { encoder->setExpectedFrameRate(1); }, {});
  step([&] { encoder->resetTargetBitrate(); },
       {AverageBitRate{4'000'000}, DataRateLimits{4'000'000 * 1.5 / 8, 1.0}});

  // A forced rebuild applies the stored settings to the new session.
  encoder->setTargetBitrate(2'500'000);
  encoder->configureAsync(640, 360, 1.0, true, nullptr);
  scheduler.runUntilIdle();
  ASSERT_EQ(backend->sessions().size(), 2u);
  EXPECT_TRUE(backend->sessions()[0].invalidated);
  EXPECT_EQ(propertiesFrom(1, 0),
            (std::vector<EncoderProperty>{RealTime{true}, AllowFrameReordering{false}, ExpectedFrameRate{1},
                                          MaxKeyFrameInterval{18000}, MaxKeyFrameIntervalDuration{300.0},
                                          ProfileLevel{}, AverageBitRate{2'500'000},
                                          DataRateLimits{2'500'000 * 1.5 / 8, 1.0}}));
}

TEST_F(H265EncoderSessionTest, LiveSettingRefusalsAreLoggedOrDropped) {
  ASSERT_TRUE(encoder->configure(640, 360, 1.0).has_value());
  LogCapture log;
  backend->failProperty("AverageBitRate", VideoStatus::badParameter);
  encoder->setTargetBitrate(3'000'000);  // dropped without a word
  backend->failProperty("ExpectedFrameRate", VideoStatus::unsupported);
  encoder->setExpectedFrameRate(15);
  backend->failProperty("MaxKeyFrameInterval", VideoStatus::badParameter);
  backend->failProperty("MaxKeyFrameIntervalDuration", VideoStatus::badParameter);
  backend->failProperty("DataRateLimits", VideoStatus::unsupported);
  encoder->setHostOwnsKeyframeCadence(true);
  encoder->setTargetBitrate(2'000'000);
  scheduler.runUntilIdle();
  EXPECT_EQ(log.lines("TavrelMac:encoder "),
            (std::vector<std::string>{
                "TavrelMac:encoder ExpectedFrameRate rejected status=-13002",
                "TavrelMac:encoder MaxKeyFrameInterval rejected status=-13001",
                "TavrelMac:encoder MaxKeyFrameIntervalDuration rejected status=-13001",
                "TavrelMac:encoder DataRateLimits rejected status=-13002 (average still applied)"}));
  EXPECT_TRUE(outputs.errors.empty());
}

TEST_F(H265EncoderSessionTest, BuildFailuresAreTypedAndLeaveTheSessionInstalled) {
  struct Case {
    const char* name;
    std::function<void(SimEncoderBackend&)> inject;
    H265EncoderError expected;
    std::size_t sessionsMade;
  };
  const Case cases[] = {
      {"both creations fail",
       [](SimEncoderBackend& b) {
         b.refuseLowLatency(VideoStatus::unsupported);
         b.failSessionCreation(VideoStatus::allocationFailed);
       },
       H265EncoderError::sessionCreationFailed(-13003), 2},
      {"property", [](SimEncoderBackend& b) { b.failProperty("AllowFrameReordering", VideoStatus::unsupported); },
       H265EncoderError::configurationFailed("AllowFrameReordering", -13002), 1},
      {"average bitrate", [](SimEncoderBackend& b) { b.failProperty("AverageBitRate", VideoStatus::badParameter); },
       H265EncoderError::configurationFailed("AverageBitRate", -13001), 1},
      {"prepare", [](SimEncoderBackend& b) { b.failPrepare(VideoStatus::allocationFailed); },
       H265EncoderError::preparationFailed(-13003), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimEncoderBackend::Options options;
    options.delivery = SimDelivery::manual;
    auto failing = std::make_shared<SimEncoderBackend>(options);
    auto subject = H265Encoder::make(failing, scheduler, scheduler, &scheduler);
    c.inject(*failing);
    LogCapture log;
    const auto result = subject->configure(640, 360, 1.0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(failing->sessions().size(), c.sessionsMade);
    EXPECT_TRUE(log.lines("TavrelMac:encoder using").empty());
    // A half-configured session stays until the owner rebuilds; a missing one is simply absent.
    EXPECT_EQ(failing->liveSessions(), c.expected.kind == H265EncoderError::Kind::sessionCreationFailed ? 0u : 1u);
    subject->start();
    subject->encodeOwned(subject->checkoutBuffer(), MediaTime::make(0, 600), MediaTime::make(10, 600), 0, 0, 1, 1);
    scheduler.runUntilIdle();
    EXPECT_EQ(failing->frames().size(), c.sessionsMade == 2 ? 0u : 1u);
    subject.reset();
    scheduler.runUntilIdle();
  }
}

TEST_F(H265EncoderSessionTest, LowLatencyRefusalFallsBackAndTheIdentityIsLoggedOnce) {
  backend->refuseLowLatency(VideoStatus::unsupported);
  LogCapture log;
  ASSERT_TRUE(encoder->configure(640, 360, 1.0).has_value());
  ASSERT_TRUE(encoder->configure(1280, 720, 1.0).has_value());
  const auto sessions = backend->sessions();
  ASSERT_EQ(sessions.size(), 4u);
  EXPECT_EQ(sessions[0].creationStatus, VideoStatus::unsupported);
  EXPECT_FALSE(sessions[1].spec.lowLatencyRateControl);
  EXPECT_EQ(sessions[1].creationStatus, VideoStatus::ok);
  EXPECT_EQ(log.lines("TavrelMac:encoder using"),
            (std::vector<std::string>{"TavrelMac:encoder using simulated HEVC encoder — low-latency spec REFUSED "
                                      "status=-13002, fell back to the default encoder"}));
  backend->refuseLowLatency(std::nullopt);
  ASSERT_TRUE(encoder->configure(640, 360, 1.0).has_value());
  EXPECT_EQ(log.lines("TavrelMac:encoder using").size(), 2u);
}

TEST_F(H265EncoderSessionTest, PixelTransferRefusalsTryAPlainScaleThenLog) {
  backend->failProperty("PixelTransferProperties", VideoStatus::unsupported, 2);
  LogCapture log;
  ASSERT_TRUE(encoder->configure(1280, 720, 0.5).has_value());
  EXPECT_EQ(log.lines("TavrelMac:encoder PixelTransferProperties"),
            (std::vector<std::string>{"TavrelMac:encoder PixelTransferProperties rejected status=-13002"}));
  std::vector<EncoderProperty> transfers;
  const auto sessions = backend->sessions();
  for (const auto& record : sessions[0].properties) {
    if (std::holds_alternative<PixelTransfer>(record.property)) transfers.push_back(record.property);
  }
  EXPECT_EQ(transfers, (std::vector<EncoderProperty>{PixelTransfer{ScalingMode::normal, DownsamplingMode::average},
                                                     PixelTransfer{ScalingMode::normal, std::nullopt}}));
}

// Frames in flight when the encoder is reconfigured: a new session (new generation) drops
// what the old one still answers; a same-size reconfigure keeps both session and generation.
TEST_F(H265EncoderSessionTest, OnlyANewSessionStartsANewGeneration) {
  struct Case {
    const char* name;
    std::int32_t width, height;
    double scale;
    bool force;
    std::size_t sessions;
    bool inFlightFrameDelivered;
  };
  const Case cases[] = {
      {"same size, new source", 1280, 720, 0.5, false, 1, true},
      {"same size, same source", 640, 360, 1.0, false, 1, true},
      {"forced rebuild", 640, 360, 1.0, true, 2, false},
      {"new size", 320, 180, 1.0, false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimEncoderBackend::Options options;
    options.delivery = SimDelivery::manual;
    auto sim = std::make_shared<SimEncoderBackend>(options);
    auto subject = H265Encoder::make(sim, scheduler, scheduler, &scheduler);
    testing::EncoderOutputs seen;
    subject->setCallbacks(seen.callbacks());
    ASSERT_TRUE(subject->configure(640, 360, 1.0).has_value());
    subject->start();
    subject->encodeOwned(subject->checkoutBuffer(), MediaTime::make(0, 600), MediaTime::make(10, 600), 0, 0, 1, 1);
    scheduler.runUntilIdle();
    ASSERT_EQ(sim->frames().size(), 1u);

    LogCapture log;
    subject->configureAsync(c.width, c.height, c.scale, c.force, nullptr);
    scheduler.runUntilIdle();
    EXPECT_EQ(sim->sessions().size(), c.sessions);
    EXPECT_EQ(log.lines("TavrelMac:encoder ").empty(), c.inFlightFrameDelivered);
    // The old session's answer, when it still comes (manual delivery keeps a kept session's).
    sim->deliverAll();
    scheduler.runUntilIdle();
    EXPECT_EQ(seen.frames.size(), c.inFlightFrameDelivered ? 1u : 0u);
    const auto buffer = subject->checkoutBuffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->width(), c.width);  // the pool follows the source size
    subject.reset();
    scheduler.runUntilIdle();
  }
}

TEST_F(H265EncoderSessionTest, ForcedRebuildIsLoggedWithTheNextGeneration) {
  ASSERT_TRUE(encoder->configure(640, 360, 1.0).has_value());
  LogCapture log;
  std::optional<std::expected<void, H265EncoderError>> outcome;
  encoder->configureAsync(1280, 720, 0.5, true, [&](auto result) { outcome = result; });
  // The requested size is known at once, before the queue builds anything.
  EXPECT_EQ(encoder->requestedEncodeSize(), (Dimensions{640, 360}));
  EXPECT_FALSE(outcome.has_value());
  scheduler.runUntilIdle();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
  EXPECT_EQ(log.lines("TavrelMac:encoder "),
            (std::vector<std::string>{
                "TavrelMac:encoder rebuild (the session was failing) 640x360 -> 640x360 src=1280x720 scale=0.50 "
                "generation=2"}));
}

TEST_F(H265EncoderSessionTest, PauseKeepsTheSessionAndStopTearsItDown) {
  configureAndStart();
  LogCapture log;
  {
    detail::RunScope onMainActor(&scheduler);
    encoder->pause();
  }
  EXPECT_FALSE(encoder->isRunning());
  EXPECT_EQ(backend->liveSessions(), 1u);
  encoder->start();
  submitOwned(0);
  pump();
  EXPECT_EQ(outputs.frames.size(), 1u);

  encoder->stop();
  EXPECT_FALSE(encoder->isRunning());
  EXPECT_EQ(backend->liveSessions(), 1u);  // torn down on the queue
  scheduler.runUntilIdle();
  EXPECT_EQ(backend->liveSessions(), 0u);
  EXPECT_EQ(log.lines("Tavrel:encoder "),
            (std::vector<std::string>{"Tavrel:encoder pause wait=0.0ms work=0.0ms total=0.0ms main=1",
                                      "Tavrel:encoder stop async wait=0.0ms work=0.0ms"}));
  // Without a session nothing is accepted until the next configure.
  encoder->start();
  submitOwned(1);
  pump();
  EXPECT_EQ(sessionFrames().size(), 1u);
  ASSERT_TRUE(encoder->configure(kWidth, kHeight, 1.0).has_value());
  EXPECT_EQ(backend->liveSessions(), 1u);
}

TEST_F(H265EncoderSessionTest, StopRunsEvenWhenTheOwnerLetsGo) {
  configureAndStart();
  encoder->stop();
  std::weak_ptr<H265Encoder> weak = encoder;
  encoder.reset();
  EXPECT_FALSE(weak.expired());
  scheduler.runUntilIdle();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(backend->liveSessions(), 0u);
}

}  // namespace
}  // namespace tavrel
