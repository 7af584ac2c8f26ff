// Darkening the outputs through their tables, on the simulated tables and virtual time: the
// curtain's and the fade's holds, other programs' changes, outputs that come and go, and the
// repair after a crash.
#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "host/displays/gamma_display_fade.h"
#include "host/displays/output_dimmer.h"
#include "platform/display/sim/sim_output_gamma.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

GammaRamp warm(std::size_t size) {
  GammaRamp ramp = SimOutputGamma::linearRamp(size);
  for (auto& value : ramp.blue) value = static_cast<std::uint16_t>(value * 3 / 4);
  return ramp;
}

class OutputDimmerTest : public ::testing::Test {
 protected:
  // Runs `body` as a task of the main actor, then everything it posted for now.
  template <class F>
  void onMain(F&& body) {
    scheduler.post(std::forward<F>(body));
    scheduler.runUntilIdle();
  }
  void SetUp() override {
    gamma->addOutput(62, 70, warm(256));
    gamma->addOutput(63, 71, SimOutputGamma::linearRamp(1024));
  }
  std::shared_ptr<OutputDimmer> makeDimmer() {
    return OutputDimmer::make({scheduler, gamma, std::make_shared<GammaGuard>(guardFile, ":0")});
  }
  bool allBlack() {
    for (const auto& output : gamma->outputs()) {
      if (output.ramp != GammaRamp::black(output.ramp.size())) return false;
    }
    return true;
  }
  bool asBefore() { return gamma->ramp(62) == warm(256) && gamma->ramp(63) == SimOutputGamma::linearRamp(1024); }

  ManualScheduler scheduler;
  std::shared_ptr<SimOutputGamma> gamma = std::make_shared<SimOutputGamma>();
  testing::TempDir dir;
  std::filesystem::path guardFile = dir / "display-gamma.json";
  testing::LogCapture log;
};

TEST_F(OutputDimmerTest, HoldsBlackAgainstOtherProgramsAndRestoresExactly) {
  auto dimmer = makeDimmer();
  bool held = false;
  onMain([&] { held = dimmer->hold(DimHolder::curtain, 0.0); });
  ASSERT_TRUE(held);
  EXPECT_TRUE(allBlack());
  EXPECT_TRUE(std::filesystem::exists(guardFile));
  EXPECT_EQ(dimmer->darkenedDisplays(), (std::vector<DisplayID>{70, 71}));

  // A night-light program writes its table twice: darkened again each time, said once.
  gamma->changeRamp(62, SimOutputGamma::linearRamp(256));
  scheduler.advance(OutputDimmer::kWatchInterval);
  EXPECT_TRUE(allBlack());
  gamma->changeRamp(62, warm(256));
  scheduler.advance(OutputDimmer::kWatchInterval);
  EXPECT_TRUE(allBlack());
  EXPECT_EQ(log.count("crtc 62 changed by another program"), 1u);

  const int writes = gamma->writes();
  scheduler.advance(5.0);  // a quiet table is looked at, not written
  EXPECT_EQ(gamma->writes(), writes);

  onMain([&] { dimmer->release(DimHolder::curtain); });
  EXPECT_TRUE(asBefore());
  EXPECT_FALSE(std::filesystem::exists(guardFile));
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST_F(OutputDimmerTest, AnOutputLitWhileHeldIsDarkenedAndGivenBackItsOwnTable) {
  auto dimmer = makeDimmer();
  int changes = 0;
  dimmer->onOutputsChanged = [&] { ++changes; };
  onMain([&] { dimmer->hold(DimHolder::curtain, 0.0); });
  gamma->addOutput(64, 72, warm(512));
  scheduler.advance(OutputDimmer::kWatchInterval);
  EXPECT_TRUE(allBlack());
  EXPECT_EQ(dimmer->darkenedDisplays(), (std::vector<DisplayID>{70, 71, 72}));
  gamma->removeOutput(63);
  scheduler.advance(OutputDimmer::kWatchInterval);
  EXPECT_EQ(dimmer->darkenedDisplays(), (std::vector<DisplayID>{70, 72}));
  EXPECT_EQ(changes, 2);
  onMain([&] { dimmer->release(DimHolder::curtain); });
  EXPECT_EQ(gamma->ramp(64), warm(512));
  EXPECT_EQ(gamma->ramp(62), warm(256));
}

TEST_F(OutputDimmerTest, TheDarkerHoldShowsAndTheTablesComeBackWhenBothLetGo) {
  auto dimmer = makeDimmer();
  onMain([&] { dimmer->hold(DimHolder::fade, 0.5); });
  EXPECT_EQ(gamma->ramp(62), GammaRamp::scaled(warm(256), 0.5));
  onMain([&] { dimmer->hold(DimHolder::curtain, 0.0); });
  EXPECT_TRUE(allBlack());
  onMain([&] { dimmer->release(DimHolder::fade); });
  EXPECT_TRUE(allBlack());
  onMain([&] { dimmer->hold(DimHolder::fade, 0.2); });
  onMain([&] { dimmer->release(DimHolder::curtain); });
  EXPECT_EQ(gamma->ramp(62), GammaRamp::scaled(warm(256), 0.2));
  onMain([&] { dimmer->release(DimHolder::fade); });
  EXPECT_TRUE(asBefore());
}

TEST_F(OutputDimmerTest, NothingLitIsNothingToHold) {
  gamma->removeOutput(62);
  gamma->removeOutput(63);
  auto dimmer = makeDimmer();
  bool held = true;
  onMain([&] { held = dimmer->hold(DimHolder::curtain, 0.0); });
  EXPECT_FALSE(held);
  EXPECT_FALSE(dimmer->isHeld());
  EXPECT_FALSE(std::filesystem::exists(guardFile));
}

TEST_F(OutputDimmerTest, TheNextStartRepairsWhatACrashedRunLeftDarkAndNothingElse) {
  {
    // A run that darkened and ended without restoring: its guard's file stays, its lock goes.
    GammaGuard crashed(guardFile, ":0");
    ASSERT_TRUE(crashed.record(gamma->outputs()));
  }
  gamma->changeRamp(62, GammaRamp::black(256));
  gamma->changeRamp(63, GammaRamp::scaled(SimOutputGamma::linearRamp(1024), 0.3));
  auto dimmer = makeDimmer();
  EXPECT_EQ(dimmer->repairLeftBehind(), 2);
  EXPECT_TRUE(asBefore());
  EXPECT_FALSE(std::filesystem::exists(guardFile));
  EXPECT_EQ(dimmer->repairLeftBehind(), 0);

  // A table somebody set since the crash is theirs: left as it is.
  {
    GammaGuard crashed(guardFile, ":0");
    ASSERT_TRUE(crashed.record(gamma->outputs()));
  }
  GammaRamp theirs = warm(256);
  theirs.red[10] = 60000;
  gamma->changeRamp(62, theirs);
  EXPECT_EQ(makeDimmer()->repairLeftBehind(), 0);
  EXPECT_EQ(gamma->ramp(62), theirs);
}

TEST_F(OutputDimmerTest, DestroyedWhileHeldItRestores) {
  auto dimmer = makeDimmer();
  onMain([&] { dimmer->hold(DimHolder::curtain, 0.0); });
  dimmer.reset();
  EXPECT_TRUE(asBefore());
  EXPECT_FALSE(std::filesystem::exists(guardFile));
}

class GammaDisplayFadeTest : public OutputDimmerTest {
 protected:
  std::shared_ptr<OutputDimmer> dimmer = makeDimmer();
  std::shared_ptr<GammaDisplayFade> fade = GammaDisplayFade::make(scheduler, dimmer);
};

TEST_F(GammaDisplayFadeTest, FadesToBlackHoldsAndFadesBackUnderOneReservation) {
  onMain([&] { fade->fadeOut("fill the screen enter"); });
  EXPECT_FALSE(allBlack());  // on its way
  EXPECT_GT(fade->level(), 0.0);
  scheduler.advance(GammaDisplayFade::kFadeSeconds / 2);
  EXPECT_GT(fade->level(), 0.0);
  EXPECT_LT(fade->level(), 1.0);
  scheduler.advance(GammaDisplayFade::kFadeSeconds);
  EXPECT_TRUE(allBlack());
  onMain([&] { fade->fadeOut("fill the screen exit"); });
  EXPECT_EQ(log.count("TavrelMac:fade extend (fill the screen exit)"), 1u);
  EXPECT_EQ(log.count("TavrelMac:fade out ("), 1u);

  scheduler.advance(1.0);
  onMain([&] { fade->fadeIn(); });
  EXPECT_EQ(log.count("TavrelMac:fade in (fill the screen enter) held="), 1u);
  scheduler.advance(GammaDisplayFade::kFadeSeconds + 0.05);
  EXPECT_TRUE(asBefore());
  EXPECT_FALSE(fade->isReserved());
  EXPECT_FALSE(dimmer->isHeld());
  onMain([&] { fade->fadeIn(); });  // nothing held: nothing happens
  EXPECT_EQ(log.count("TavrelMac:fade in"), 1u);
}

TEST_F(GammaDisplayFadeTest, AFadeNobodyEndsEndsByItself) {
  onMain([&] { fade->fadeOut("fill the screen leave \u2014 parking"); });
  scheduler.advance(GammaDisplayFade::kLongestReservation + GammaDisplayFade::kFadeSeconds + 0.05);
  EXPECT_TRUE(asBefore());
  EXPECT_FALSE(fade->isReserved());
  EXPECT_EQ(log.count("fade reservation ended"), 1u);
}

TEST_F(GammaDisplayFadeTest, FadingOutAgainWhileFadingInTurnsBackFromWhereItIs) {
  onMain([&] { fade->fadeOut("a"); });
  scheduler.advance(GammaDisplayFade::kFadeSeconds + 0.05);
  onMain([&] { fade->fadeIn(); });
  scheduler.advance(GammaDisplayFade::kFadeSeconds / 2);
  const double midway = fade->level();
  EXPECT_GT(midway, 0.2);
  EXPECT_LT(midway, 0.8);
  onMain([&] { fade->fadeOut("b"); });
  scheduler.advance(GammaDisplayFade::kFadeSeconds + 0.05);
  EXPECT_TRUE(allBlack());
  onMain([&] { fade->fadeIn(); });
  scheduler.advance(GammaDisplayFade::kFadeSeconds + 0.05);
  EXPECT_TRUE(asBefore());
}

}  // namespace
}  // namespace tavrel
