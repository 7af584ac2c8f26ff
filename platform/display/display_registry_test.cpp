#include "platform/display/display_registry.h"

#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "platform/display/sim/sim_display_registry.h"

namespace tavrel {
namespace {

// Main display second in the table, a mirror of it, an asleep side display, a built-in panel.
std::vector<DisplayRecord> mixedTable() {
  auto panel = SimDisplayRegistry::makeRecord(7, "Built-in Display", {-1512, 0, 1512, 982}, 2);
  panel.builtIn = true;
  auto main = SimDisplayRegistry::makeRecord(3, "Studio", {0, 0, 2560, 1440}, 2);
  main.isMain = true;
  main.visibleFrame = {0, 25, 2560, 1415};
  auto mirror = SimDisplayRegistry::makeRecord(9, "Projector", {0, 0, 2560, 1440});
  mirror.mirrors = 3;
  auto asleep = SimDisplayRegistry::makeRecord(12, "Side", {2560, 0, 1920, 1080});
  asleep.active = false;
  return {panel, main, mirror, asleep};
}

TEST(DisplayRegistryTest, AnswersEveryQuestionFromOneTable) {
  SimDisplayRegistry registry(mixedTable());

  const auto screens = registry.screens();
  ASSERT_EQ(screens.size(), 2u);  // the mirror and the asleep display show no screen of their own
  EXPECT_EQ(screens[0], (DisplayScreen{3, {0, 0, 2560, 1440}, {0, 25, 2560, 1415}, 2, "Studio"}));
  EXPECT_EQ(screens[1].id, 7u);

  EXPECT_EQ(registry.onlineDisplayIDs(), (std::vector<DisplayID>{7, 3, 9, 12}));
  EXPECT_EQ(registry.activeDisplayIDs(), (std::vector<DisplayID>{7, 3, 9}));
  EXPECT_EQ(registry.mainDisplayID(), 3u);
  EXPECT_EQ(registry.mirrorsDisplay(9), 3u);
  EXPECT_EQ(registry.mirrorsDisplay(3), kNoDisplay);
  EXPECT_EQ(registry.builtInDisplayID(), std::optional<DisplayID>(7));
  EXPECT_EQ(registry.bounds(12), (std::optional<DisplayRect>(DisplayRect{2560, 0, 1920, 1080})));
  EXPECT_EQ(registry.currentModePixelSize(7), (std::optional<DisplayPixelSize>({3024, 1964})));
  EXPECT_EQ(registry.physicalHeightMm(3), std::optional<double>(381));
  EXPECT_TRUE(registry.isOnline(12));

  for (const DisplayID unknown : {kNoDisplay, DisplayID{44}}) {
    EXPECT_FALSE(registry.isOnline(unknown));
    EXPECT_EQ(registry.mirrorsDisplay(unknown), kNoDisplay);
    EXPECT_FALSE(registry.bounds(unknown));
    EXPECT_FALSE(registry.currentModePixelSize(unknown));
  }
}

TEST(DisplayRegistryTest, WithoutAMainFlagTheFirstDisplayIsMainAndAnEmptyTableHasNone) {
  SimDisplayRegistry registry({SimDisplayRegistry::makeRecord(5, "A", {0, 0, 800, 600}),
                               SimDisplayRegistry::makeRecord(6, "B", {800, 0, 800, 600})});
  EXPECT_EQ(registry.mainDisplayID(), 5u);
  registry.setDisplays({});
  EXPECT_EQ(registry.mainDisplayID(), kNoDisplay);
  EXPECT_TRUE(registry.screens().empty());
  EXPECT_FALSE(registry.builtInDisplayID());
}

TEST(DisplayRegistryTest, EachRealChangeRaisesOneNoticeOnTheSubscribersExecutor) {
  ManualScheduler main;
  SimDisplayRegistry registry(mixedTable());
  int notices = 0;
  auto subscription = registry.onChange(main, [&] { ++notices; });

  struct Step {
    const char* what;
    std::function<void()> change;
    int expectedNotices;
  };
  const std::vector<Step> steps = {
      {"added", [&] { registry.add(SimDisplayRegistry::makeRecord(20, "New", {0, 1440, 800, 600})); }, 1},
      {"removed", [&] { registry.remove(20); }, 1},
      {"mirrored", [&] { registry.setMirror(12, 3); }, 1},
      {"rescaled", [&] { registry.setScale(3, 1); }, 1},
      {"asleep", [&] { registry.setActive(7, false); }, 1},
      {"main moved", [&] { registry.setMain(7); }, 1},
      {"same scale again", [&] { registry.setScale(3, 1); }, 0},
      {"unknown display", [&] { registry.setActive(99, false); }, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    notices = 0;
    step.change();
    EXPECT_EQ(notices, 0) << "the notice runs on the executor, not inside the change";
    main.runUntilIdle();
    EXPECT_EQ(notices, step.expectedNotices);
  }
  EXPECT_EQ(registry.currentModePixelSize(3), (std::optional<DisplayPixelSize>({2560, 1440})));
}

TEST(DisplayRegistryTest, RemovingAMirroredDisplayFreesItsMirror) {
  SimDisplayRegistry registry(mixedTable());
  registry.remove(3);
  EXPECT_EQ(registry.mirrorsDisplay(9), kNoDisplay);
}

TEST(DisplayRegistryTest, NoNoticeAfterTheSubscriptionEndsEvenOneAlreadyPosted) {
  ManualScheduler main;
  SimDisplayRegistry registry;
  int notices = 0;
  auto subscription = registry.onChange(main, [&] { ++notices; });
  registry.setScale(1, 2);  // posted, not yet run
  subscription.reset();
  registry.setScale(1, 1);
  main.runUntilIdle();
  EXPECT_EQ(notices, 0);
}

}  // namespace
}  // namespace tavrel
