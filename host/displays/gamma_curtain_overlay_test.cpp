// The curtain of an X session on simulated tables: what it darkens and what it logs.
#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "host/displays/gamma_curtain_overlay.h"
#include "platform/display/sim/sim_output_gamma.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

class GammaCurtainOverlayTest : public ::testing::Test {
 protected:
  // Runs `body` as a task of the main actor, then everything it posted for now.
  template <class F>
  void onMain(F&& body) {
    scheduler.post(std::forward<F>(body));
    scheduler.runUntilIdle();
  }
  void SetUp() override {
    gamma->addOutput(62, 4, SimOutputGamma::linearRamp(256));
    gamma->addOutput(63, 1, SimOutputGamma::linearRamp(256));
  }
  bool black(std::uint32_t crtc) { return gamma->ramp(crtc) == GammaRamp::black(256); }

  ManualScheduler scheduler;
  std::shared_ptr<SimOutputGamma> gamma = std::make_shared<SimOutputGamma>();
  testing::TempDir dir;
  std::shared_ptr<OutputDimmer> dimmer =
      OutputDimmer::make({scheduler, gamma, std::make_shared<GammaGuard>(dir / "guard.json", ":0")});
  std::shared_ptr<GammaCurtainOverlay> curtain = GammaCurtainOverlay::make(scheduler, dimmer);
  testing::LogCapture log;
};

TEST_F(GammaCurtainOverlayTest, DarkensEveryOutputAndSaysWhatItCovers) {
  onMain([&] { curtain->show(4, true, {}); });
  EXPECT_TRUE(curtain->isShowing());
  EXPECT_TRUE(black(62));
  EXPECT_TRUE(black(63));
  EXPECT_TRUE(curtain->liftsOnLocalUse());
  // Again with the same display: the caption changes, nothing is logged.
  onMain([&] { curtain->show(4, false, {.users = {"iPad"}}); });
  EXPECT_FALSE(curtain->liftsOnLocalUse());
  EXPECT_EQ(curtain->caption().users, std::vector<std::string>{"iPad"});
  onMain([&] { curtain->show(1, false, {}); });
  gamma->addOutput(64, 5, SimOutputGamma::linearRamp(256));
  scheduler.advance(OutputDimmer::kWatchInterval);
  EXPECT_TRUE(black(64));
  onMain([&] { curtain->hide(); });
  onMain([&] { curtain->hide(); });
  EXPECT_FALSE(curtain->isShowing());
  EXPECT_EQ(gamma->ramp(62), SimOutputGamma::linearRamp(256));
  EXPECT_EQ(log.lines("TavrelMac curtain: "),
            (std::vector<std::string>{"TavrelMac curtain: shown on 2 display(s) [1,4] capture=4",
                                      "TavrelMac curtain: capture=4 \u2192 1, covering [1,4]",
                                      "TavrelMac curtain: screens changed \u2014 covering [1,4,5]",
                                      "TavrelMac curtain: hidden [1,4,5]"}));
}

TEST_F(GammaCurtainOverlayTest, WithNothingLitItSaysSoAndDoesNotShow) {
  gamma->removeOutput(62);
  gamma->removeOutput(63);
  onMain([&] { curtain->show(4, true, {}); });
  EXPECT_FALSE(curtain->isShowing());
  EXPECT_EQ(log.lines("TavrelMac curtain: "),
            std::vector<std::string>{"TavrelMac curtain: no screen to cover (capture display 4)"});
}

TEST_F(GammaCurtainOverlayTest, AFadeEndingUnderTheCurtainLeavesItDark) {
  onMain([&] { dimmer->hold(DimHolder::fade, 0.0); });
  onMain([&] { curtain->show(4, false, {}); });
  onMain([&] { dimmer->release(DimHolder::fade); });
  EXPECT_TRUE(black(62));
  onMain([&] { curtain->hide(); });
  EXPECT_EQ(gamma->ramp(62), SimOutputGamma::linearRamp(256));
}

}  // namespace
}  // namespace tavrel
