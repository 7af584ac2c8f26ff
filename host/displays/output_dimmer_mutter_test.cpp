// The curtain of a GNOME Wayland session, through its compositor's DisplayConfig (a stand-in
// of it on a private bus, since a test machine has no hardware CRTC): every lit CRTC's table
// goes black and comes back exactly after a hide, and after a run killed while dark at the next
// start, found by the CRTCs' kernel ids.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/manual_scheduler.h"
#include "host/displays/gamma_curtain_overlay.h"
#include "host/displays/output_dimmer.h"
#include "platform/display/linux/mutter_output_gamma.h"
#include "platform/display/sim/sim_display_registry.h"
#include "tests/support/display_config_gamma_stand_in.h"
#include "tests/support/private_mutter.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using testing::DisplayConfigGammaStandIn;
using Table = DisplayConfigGammaStandIn::Table;

Table warm() {
  Table table = Table::linear(256);
  for (auto& value : table.blue) value = static_cast<std::uint16_t>(value * 0.7);
  return table;
}

bool isBlack(const Table& table) {
  const auto zero = [](const std::vector<std::uint16_t>& channel) {
    return !channel.empty() && std::all_of(channel.begin(), channel.end(), [](auto v) { return v == 0; });
  };
  return zero(table.red) && zero(table.green) && zero(table.blue);
}

class OutputDimmerMutterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = testing::PrivateSessionBus::start(dir.path());
    if (!bus) {
      if (testing::runningUnderContinuousIntegration()) FAIL() << bus.error();
      GTEST_SKIP() << bus.error();
    }
    session.emplace(std::move(*bus));
    displays->setDisplays({SimDisplayRegistry::makeRecord(1, "eDP-1", {0, 0, 1920, 1080}),
                           SimDisplayRegistry::makeRecord(2, "DP-2", {1920, 0, 1920, 1080})});
    compositor = DisplayConfigGammaStandIn::start(
        session->address(), {{.kernelId = 51, .connector = "eDP-1", .table = warm()},
                             {.kernelId = 52, .connector = "DP-2"}});
    ASSERT_TRUE(compositor);
  }
  std::shared_ptr<OutputDimmer> makeDimmer(Executor& main) {
    return OutputDimmer::make({main, MutterOutputGamma::open(displays, session->address()),
                               std::make_shared<GammaGuard>(guardFile, "wayland-0")});
  }
  template <class F>
  void onMain(F&& body) {
    scheduler.post(std::forward<F>(body));
    scheduler.runUntilIdle();
  }

  testing::TempDir dir;
  std::filesystem::path guardFile = dir / "state" / "display-gamma.json";
  std::optional<testing::PrivateSessionBus> session;
  std::shared_ptr<SimDisplayRegistry> displays = std::make_shared<SimDisplayRegistry>();
  std::unique_ptr<DisplayConfigGammaStandIn> compositor;
  ManualScheduler scheduler;
};

TEST_F(OutputDimmerMutterTest, TheCurtainBlacksEveryScreenAndHidingPutsTheirTablesBack) {
  auto curtain = GammaCurtainOverlay::make(scheduler, makeDimmer(scheduler));
  onMain([&] { curtain->show(1, false, {}); });
  EXPECT_TRUE(curtain->isShowing());
  EXPECT_TRUE(isBlack(compositor->table(51)));
  EXPECT_TRUE(isBlack(compositor->table(52)));

  // A night light sets its table while the curtain is up: dark again at the next look.
  compositor->setTable(52, warm());
  scheduler.advance(OutputDimmer::kWatchInterval);
  EXPECT_TRUE(isBlack(compositor->table(52)));

  onMain([&] { curtain->hide(); });
  EXPECT_EQ(compositor->table(51), warm());
  EXPECT_EQ(compositor->table(52), Table::linear(256));
  EXPECT_FALSE(std::filesystem::exists(guardFile));
}

TEST_F(OutputDimmerMutterTest, ARunKilledUnderTheCurtainIsRepairedByTheNextStartAfterTheHardwareChanged) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ManualScheduler main;
    auto dimmer = makeDimmer(main);
    bool held = false;
    main.post([&] { held = dimmer->hold(DimHolder::curtain, 0.0); });
    main.runUntilIdle();
    const char byte = held ? '1' : '0';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    for (;;) ::pause();  // killed here, dark
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(byte, '1');
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(isBlack(compositor->table(51))) << "a killed run restores nothing itself";
  ASSERT_TRUE(std::filesystem::exists(guardFile));

  // The compositor numbers its CRTCs afresh (a monitor came meanwhile).
  compositor->renumber();
  auto nextStart = makeDimmer(scheduler);
  EXPECT_EQ(nextStart->repairLeftBehind(), 2);
  EXPECT_EQ(compositor->table(51), warm());
  EXPECT_EQ(compositor->table(52), Table::linear(256));
  EXPECT_FALSE(std::filesystem::exists(guardFile));
}

}  // namespace
}  // namespace tavrel
