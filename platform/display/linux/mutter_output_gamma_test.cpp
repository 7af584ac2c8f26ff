#include "platform/display/linux/mutter_output_gamma.h"

#include <gtest/gtest.h>

#include "platform/display/sim/sim_display_registry.h"
#include "tests/support/display_config_gamma_stand_in.h"
#include "tests/support/private_mutter.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using testing::DisplayConfigGammaStandIn;
using Table = DisplayConfigGammaStandIn::Table;

GammaRamp rampOf(const Table& table) { return {table.red, table.green, table.blue}; }

// The compositor's DisplayConfig on a private bus, standing in for hardware with CRTCs: kernel
// ids 61 (DP-1) and 63 (HDMI-1) lit, 62 dark, and the displays the registry names after them.
class MutterOutputGammaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = testing::PrivateSessionBus::start(folder.path());
    if (!bus) {
      if (testing::runningUnderContinuousIntegration()) FAIL() << bus.error();
      GTEST_SKIP() << bus.error();
    }
    session.emplace(std::move(*bus));
    displays->setDisplays({SimDisplayRegistry::makeRecord(7, "DP-1", {0, 0, 1920, 1080}),
                           SimDisplayRegistry::makeRecord(9, "HDMI-1", {1920, 0, 1920, 1080})});
  }
  void serve(std::vector<DisplayConfigGammaStandIn::Crtc> crtcs) {
    compositor = DisplayConfigGammaStandIn::start(session->address(), std::move(crtcs));
    ASSERT_TRUE(compositor);
    gamma = MutterOutputGamma::open(displays, session->address());
    ASSERT_TRUE(gamma);
  }

  testing::TempDir folder;
  std::optional<testing::PrivateSessionBus> session;
  std::shared_ptr<SimDisplayRegistry> displays = std::make_shared<SimDisplayRegistry>();
  std::unique_ptr<DisplayConfigGammaStandIn> compositor;
  std::unique_ptr<MutterOutputGamma> gamma;
};

TEST_F(MutterOutputGammaTest, LitCrtcsGoByTheirKernelIdsWhateverIndexTheCompositorGivesThem) {
  const Table hdmi{std::vector<std::uint16_t>(1024, 900), std::vector<std::uint16_t>(1024, 800),
                   std::vector<std::uint16_t>(1024, 700)};
  serve({{.kernelId = 61, .connector = "DP-1"},
         {.kernelId = 62, .lit = false},
         {.kernelId = 63, .connector = "HDMI-1", .table = hdmi}});
  EXPECT_EQ(gamma->outputs(), (std::vector<GammaOutput>{{61, 7, rampOf(Table::linear(256))}, {63, 9, rampOf(hdmi)}}));

  ASSERT_TRUE(gamma->setRamp(63, GammaRamp::black(1024)));
  EXPECT_EQ(compositor->table(63), (Table{std::vector<std::uint16_t>(1024), std::vector<std::uint16_t>(1024),
                                          std::vector<std::uint16_t>(1024)}));
  EXPECT_EQ(compositor->table(61), Table::linear(256));

  // A monitor came: new serial, other indexes. The same kernel id still finds its CRTC.
  compositor->renumber();
  ASSERT_TRUE(gamma->setRamp(61, GammaRamp::black(256)));
  EXPECT_EQ(rampOf(compositor->table(61)), GammaRamp::black(256));
  EXPECT_EQ(rampOf(compositor->table(63)), GammaRamp::black(1024));
}

TEST_F(MutterOutputGammaTest, RefusesWhatTheCompositorCouldNotTake) {
  serve({{.kernelId = 61, .connector = "DP-1"}, {.kernelId = 62, .lit = false, .connector = "DP-2"}});
  struct Case {
    const char* what;
    std::uint32_t crtc;
    GammaRamp ramp;
  };
  for (const Case& c : {Case{"a table of another size", 61, GammaRamp::black(1024)},
                        Case{"a dark CRTC", 62, GammaRamp::black(256)},
                        Case{"a CRTC the compositor does not have", 99, GammaRamp::black(256)},
                        Case{"an empty table", 61, GammaRamp{}}}) {
    EXPECT_FALSE(gamma->setRamp(c.crtc, c.ramp)) << c.what;
  }
  EXPECT_EQ(compositor->table(61), Table::linear(256));
}

// A nested compositor's made-up monitors have no table, and asking for one ends it.
TEST_F(MutterOutputGammaTest, NeverAsksForTheTableOfANestedCompositorsMonitor) {
  serve({{.kernelId = 61, .connector = "LVDS1", .vendor = MutterOutputGamma::nestedMonitorVendor}});
  EXPECT_TRUE(gamma->outputs().empty());
  EXPECT_FALSE(gamma->setRamp(61, GammaRamp::black(256)));
  EXPECT_EQ(compositor->reads(61), 0);
}

}  // namespace
}  // namespace tavrel
