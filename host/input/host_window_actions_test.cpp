#include "host/input/host_window_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "base/uuid.h"
#include "platform/accessibility/sim/sim_accessibility.h"
#include "platform/accessibility/sim/sim_windows.h"
#include "platform/display/sim/sim_display_registry.h"
#include "platform/workspace/sim/sim_workspace.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr ProcessID kEditor = 501;
constexpr ProcessID kOther = 502;
constexpr ProcessID kAgent = 503;

struct Report {
  std::string bundleID;
  std::string title;
  std::string message;
  bool operator==(const Report&) const = default;
};

}  // namespace

void PrintTo(const DisplayRect& r, std::ostream* os) {
  *os << "(" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << ")";
}

namespace {

std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << "{" << r.bundleID << ", " << r.title << ", " << r.message << "}";
}

// Two side-by-side displays with a menu bar on each, a regular editor in front, another
// regular application and a background agent.
class WindowActionsTest : public ::testing::Test {
 protected:
  WindowActionsTest() {
    auto left = SimDisplayRegistry::makeRecord(1, "Left", {0, 0, 1920, 1080});
    left.visibleFrame = {0, 25, 1920, 1055};
    left.isMain = true;
    auto right = SimDisplayRegistry::makeRecord(2, "Right", {1920, 0, 1280, 800});
    right.visibleFrame = {1920, 25, 1280, 775};
    displays = std::make_shared<SimDisplayRegistry>(std::vector<DisplayRecord>{left, right});
    workspace->add({kEditor, "org.example.Editor", "Editor", ActivationPolicy::regular});
    workspace->add({kOther, "org.example.Other", "Other", ActivationPolicy::regular});
    workspace->add({kAgent, "org.example.Agent", "Agent", ActivationPolicy::accessory});
    workspace->activate(kEditor);
    app = ax->makeElement(kEditor, "AXApplication");
    ax->setApplication(kEditor, app);
    service = HostWindowActions::make({scheduler, scheduler, workspace, ax, displays});
    service->report = [this](HostClientID, const std::string& bundleID, const std::string& title,
                             const std::string& message) { reports.push_back({bundleID, title, message}); };
  }
  ~WindowActionsTest() override {
    service.reset();
    scheduler.runUntilIdle();
  }

  void perform(MacWindowAction action, std::string target = "", std::uint32_t display = 0) {
    performRaw(rawValue(action), std::move(target), display);
  }
  void performRaw(std::uint8_t raw, std::string target = "", std::uint32_t display = 0) {
    scheduler.post([&] { service->perform(msg::WindowAction{raw, target, display}, client); });
    scheduler.runUntilIdle();
  }

  ManualScheduler scheduler;
  std::shared_ptr<SimDisplayRegistry> displays;
  std::shared_ptr<SimWorkspace> workspace = std::make_shared<SimWorkspace>();
  std::shared_ptr<SimAccessibility> ax = std::make_shared<SimAccessibility>(scheduler);
  AXElement app;
  std::shared_ptr<HostWindowActions> service;
  HostClientID client{Uuid::random()};
  std::vector<Report> reports;
  testing::LogCapture log;
};

// ------------------------------------------------------------------ decoding and refusals

TEST_F(WindowActionsTest, RawActionsOutsideOneToTwentyAreIgnoredAndTheEndsAreCloseAndMove) {
  for (std::uint8_t raw : {0, 21, 255}) performRaw(raw);
  EXPECT_THAT(reports, IsEmpty());
  EXPECT_EQ(log.count("unknown peer=" + client.shortID() + " — ignored"), 3u);
  EXPECT_TRUE(log.contains("TavrelMac:window action=21 unknown"));

  const auto window = addSimWindow(*ax, app, kEditor, {.position = {100, 100}});
  performRaw(1);
  scheduler.advance(1.0);
  EXPECT_THAT(ax->actionsPerformed(), ElementsAre("AXPress"));
  EXPECT_TRUE(log.contains("TavrelMac:window close id=org.example.Editor ok peer="));

  performRaw(20, "", 2);
  scheduler.advance(1.0);
  EXPECT_THAT(reports, ElementsAre(Report{"org.example.Editor", "Move to Display", "Editor has no window open."}));
}

TEST_F(WindowActionsTest, ALockedScreenRefusesEveryActionBeforeAnythingIsAsked) {
  service->isScreenLocked = [] { return true; };
  addSimWindow(*ax, app, kEditor);
  for (MacWindowAction action : allMacWindowActions) perform(action, "", 2);
  scheduler.advance(2.0);
  ASSERT_EQ(reports.size(), allMacWindowActions.size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i], (Report{"", HostWindowActions::displayTitle(allMacWindowActions[i]), "The computer is "
                                                                                               "locked."}));
  }
  EXPECT_THAT(workspace->hideRequests(), IsEmpty());
  EXPECT_THAT(workspace->terminateRequests(), IsEmpty());
  EXPECT_THAT(ax->actionsPerformed(), IsEmpty());
  EXPECT_TRUE(log.contains("TavrelMac:window quitApp refused peer=" + client.shortID() + " — screen locked"));
}

struct ExpectedAppCase {
  const char* name;
  std::string target;
  std::string published;
  ProcessID front;
  bool refused;
};

TEST_F(WindowActionsTest, TheExpectedApplicationDecidesWhetherTheFrontOneIsActedOn) {
  const std::vector<ExpectedAppCase> cases{
      {"target matches ignoring case", "ORG.EXAMPLE.editor", "org.example.Other", kEditor, false},
      {"target differs", "org.example.Other", "", kEditor, true},
      {"published fills an empty target", "", "org.example.Editor", kEditor, false},
      {"published differs", "", "org.example.Other", kEditor, true},
      {"nothing expected, regular in front", "", "", kEditor, false},
      {"nothing expected, accessory in front", "", "", kAgent, true},
      {"expected accessory is acted on", "org.example.agent", "", kAgent, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    workspace->activate(c.front);
    service->publishedFrontmostBundleID = [published = c.published] { return published; };
    const auto hidesBefore = workspace->hideRequests().size();
    perform(MacWindowAction::hideApp, c.target);
    EXPECT_EQ(workspace->hideRequests().size() - hidesBefore, c.refused ? 0u : 1u);
    if (c.refused) {
      const std::string name = c.front == kEditor ? "Editor" : "Agent";
      EXPECT_THAT(reports, ElementsAre(Report{*workspace->application(c.front).transform(
                                                  [](const auto& a) { return a.bundleIdentifier; }),
                                              "Hide", name + " is in front on the computer now, so nothing was done."}));
    } else {
      EXPECT_THAT(reports, IsEmpty());
    }
  }
  EXPECT_TRUE(log.contains("TavrelMac:window hideApp refused id=org.example.Agent named=none peer="));
}

TEST_F(WindowActionsTest, TheHostsOwnWindowInFrontIsRefusedWithTheCurlyApostrophe) {
  workspace->add({workspace->currentProcessID(), "", "", ActivationPolicy::regular});
  workspace->activate(workspace->currentProcessID());
  perform(MacWindowAction::minimize, "org.example.Editor");
  EXPECT_THAT(reports,
              ElementsAre(Report{"", "Minimize", "Tavrel’s own window is in front on the computer, so nothing was "
                                                 "done."}));
  EXPECT_TRUE(log.contains("named=org.example.Editor"));
}

TEST_F(WindowActionsTest, NamesWithApostrophesAndPercentSignsReachTheClientAndTheLogUnchanged) {
  workspace->add({700, "org.example.Paint", "Kid's 100% Paint", ActivationPolicy::regular});
  workspace->activate(700);
  perform(MacWindowAction::close, "org.example.Editor");
  EXPECT_THAT(reports, ElementsAre(Report{"org.example.Paint", "Close Window",
                                          "Kid's 100% Paint is in front on the computer now, so nothing was done."}));
  EXPECT_TRUE(log.contains("— Kid's 100% Paint is in front on the computer now, so nothing was done."));

  reports.clear();
  perform(MacWindowAction::minimize);
  scheduler.advance(0.01);
  EXPECT_THAT(reports, ElementsAre(Report{"org.example.Paint", "Minimize", "Kid's 100% Paint has no window open."}));
}

TEST_F(WindowActionsTest, NoFrontApplicationEndsSilently) {
  workspace->activate(std::nullopt);
  perform(MacWindowAction::quitApp);
  EXPECT_THAT(reports, IsEmpty());
  EXPECT_THAT(workspace->terminateRequests(), IsEmpty());
}

// ------------------------------------------------------------------ workspace-level actions

TEST_F(WindowActionsTest, QuittingTheFileManagerIsRefusedButHidingItIsCarriedOut) {
  workspace->add({600, "com.apple.finder", "Finder", ActivationPolicy::regular});
  workspace->activate(600);
  perform(MacWindowAction::quitApp);
  EXPECT_THAT(reports, ElementsAre(Report{"com.apple.finder", "Quit", "The desktop's file manager can't be quit."}));
  EXPECT_THAT(workspace->terminateRequests(), IsEmpty());
  perform(MacWindowAction::hideApp);
  EXPECT_THAT(workspace->hideRequests(), ElementsAre(600));
}

TEST_F(WindowActionsTest, AQuitTheApplicationRefusesIsReportedAndAnAcceptedOneIsNot) {
  perform(MacWindowAction::quitApp);
  EXPECT_THAT(reports, IsEmpty());
  EXPECT_TRUE(log.contains("TavrelMac:window quitApp id=org.example.Editor asked=1 peer="));

  workspace->add({kEditor, "org.example.Editor", "", ActivationPolicy::regular}, {.terminate = false});
  perform(MacWindowAction::quitApp);
  EXPECT_THAT(reports, ElementsAre(Report{"org.example.Editor", "Quit", "org.example.Editor did not quit."}));
  EXPECT_THAT(workspace->terminateRequests(), ElementsAre(kEditor, kEditor));
}

TEST_F(WindowActionsTest, HideOthersHidesOnlyTheOtherRegularApplications) {
  workspace->add({kOther, "org.example.Other", "Other", ActivationPolicy::regular}, {.hide = false});
  perform(MacWindowAction::hideOthers);
  EXPECT_THAT(workspace->hideRequests(), ElementsAre(kOther));
  EXPECT_THAT(reports, IsEmpty());
  EXPECT_TRUE(log.contains("TavrelMac:window hideOthers n=1 peer="));
}

// ------------------------------------------------------------------ window buttons

TEST_F(WindowActionsTest, ButtonActionsSucceedOnceTheirEffectShows) {
  struct Case {
    MacWindowAction action;
    double effectDelay;
  };
  for (const Case c : {Case{MacWindowAction::minimize, 0.3}, Case{MacWindowAction::zoom, 0.6},
                       Case{MacWindowAction::toggleFullScreen, 1.2}, Case{MacWindowAction::close, 0.9}}) {
    SCOPED_TRACE(HostWindowActions::caseName(c.action));
    addSimWindow(*ax, app, kEditor, {.position = {10, 40}, .effectDelay = c.effectDelay});
    testing::LogCapture lines;
    perform(c.action);
    scheduler.advance(c.effectDelay + 0.05);
    EXPECT_EQ(lines.count("id=org.example.Editor ok peer="), 1u);
    EXPECT_EQ(lines.count("unchanged after"), 0u);
  }
  EXPECT_THAT(reports, IsEmpty());
  EXPECT_THAT(ax->writesPerformed(), ElementsAre("AXFullScreen"));
}

TEST_F(WindowActionsTest, AnUnchangedWindowCountsAsDoneWhenTheActionSaidSoAndFailsWhenItErred) {
  struct Case {
    MacWindowAction action;
    AXError result;
    std::string unchangedLine;
    double wait;
  };
  const std::vector<Case> cases{
      {MacWindowAction::minimize, AXError::success, "window AXPress unchanged after 1s, AXError=0", 1.0},
      {MacWindowAction::zoom, AXError::success, "window AXZoomWindow unchanged after 1s, AXError=0", 1.0},
      {MacWindowAction::zoom, AXError::cannotComplete, "window AXZoomWindow unchanged after 1s, AXError=-25204", 1.0},
      {MacWindowAction::close, AXError::failure, "window AXPress unchanged after 1s, AXError=-25200", 1.0},
      {MacWindowAction::toggleFullScreen, AXError::success, "window fullScreen unchanged after 1.5s, AXError=0", 1.5},
      {MacWindowAction::toggleFullScreen, AXError::cannotComplete, "fullScreen unchanged after 1.5s, AXError=-25204",
       1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unchangedLine);
    reports.clear();
    addSimWindow(*ax, app, kEditor, {.responds = false, .actionResult = c.result});
    testing::LogCapture lines;
    perform(c.action);
    scheduler.advance(c.wait - 0.1);
    EXPECT_FALSE(lines.contains("unchanged after"));
    scheduler.advance(0.2);
    EXPECT_TRUE(lines.contains(c.unchangedLine));
    if (c.result == AXError::success) {
      EXPECT_THAT(reports, IsEmpty());
    } else {
      EXPECT_THAT(reports, ElementsAre(Report{"org.example.Editor", HostWindowActions::displayTitle(c.action),
                                              "Editor did not respond."}));
    }
  }
}

TEST_F(WindowActionsTest, WindowsWithoutTheNeededPartFailWithTheirOwnMessage) {
  struct Case {
    MacWindowAction action;
    SimWindowOptions options;
    std::string message;
  };
  const std::vector<Case> cases{
      {MacWindowAction::minimize, {.hasButtons = false}, "This window can't be minimized."},
      {MacWindowAction::minimize, {.buttonsEnabled = false}, "This window can't be minimized."},
      {MacWindowAction::zoom, {.hasButtons = false}, "This window can't be zoomed."},
      {MacWindowAction::close, {.buttonsEnabled = false}, "This window can't be closed."},
      {MacWindowAction::toggleFullScreen, {.fullScreenSettable = false}, "This window can't go full screen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    reports.clear();
    addSimWindow(*ax, app, kEditor, c.options);
    perform(c.action);
    scheduler.advance(0.01);
    EXPECT_THAT(reports, ElementsAre(Report{"org.example.Editor", HostWindowActions::displayTitle(c.action),
                                            c.message}));
  }
  reports.clear();
  ax->removeValue(app, "AXFocusedWindow");
  ax->removeValue(app, "AXMainWindow");
  perform(MacWindowAction::close);
  scheduler.advance(0.01);
  EXPECT_THAT(reports, ElementsAre(Report{"org.example.Editor", "Close Window", "Editor has no window open."}));
  EXPECT_THAT(ax->actionsPerformed(), IsEmpty());
}

TEST_F(WindowActionsTest, TheMainWindowServesWhenNoWindowHasFocusAndTheTimeoutIsSet) {
  const auto window = addSimWindow(*ax, app, kEditor);
  ax->removeValue(app, "AXFocusedWindow");
  perform(MacWindowAction::minimize);
  scheduler.advance(0.3);
  EXPECT_EQ(axBool(*ax, window.window, "AXMinimized"), true);
  EXPECT_EQ(ax->messagingTimeout(app), 2.0);
}

TEST_F(WindowActionsTest, QueuedCommandsRunOneAfterAnotherEachToItsEnd) {
  addSimWindow(*ax, app, kEditor, {.responds = false});
  perform(MacWindowAction::minimize);
  perform(MacWindowAction::zoom);
  scheduler.advance(0.5);
  // The zoom waits for the minimize's whole second.
  EXPECT_THAT(ax->actionsPerformed(), ElementsAre("AXPress"));
  scheduler.advance(0.6);
  EXPECT_THAT(ax->actionsPerformed(), ElementsAre("AXPress", "AXZoomWindow"));
}

TEST_F(WindowActionsTest, AServiceGoneBeforeItsCommandEndsReportsNothing) {
  addSimWindow(*ax, app, kEditor, {.responds = false, .actionResult = AXError::failure});
  perform(MacWindowAction::minimize);
  scheduler.advance(0.5);
  service.reset();
  scheduler.advance(1.0);
  EXPECT_THAT(reports, IsEmpty());
}

TEST_F(WindowActionsTest, AnUnresponsiveApplicationFailsQuickly) {
  addSimWindow(*ax, app, kEditor);
  ax->setHung(kEditor, true);
  perform(MacWindowAction::zoom);
  perform(MacWindowAction::fill);
  scheduler.advance(0.01);
  EXPECT_THAT(reports, ElementsAre(Report{"org.example.Editor", "Zoom", "Editor has no window open."},
                                   Report{"org.example.Editor", "Fill", "Editor has no Fill in its Window menu."}));
}

// ------------------------------------------------------------------ the Window menu

TEST_F(WindowActionsTest, WindowMenuCommandsPressTheItemWithoutLookingForAWindow) {
  addSimWindowMenuItem(*ax, app, kEditor, "_zoomUntile:");
  const auto left = addSimWindowMenuItem(*ax, app, kEditor, "_zoomLeft:");
  addSimWindowMenuItem(*ax, app, kEditor, "_zoomCenter:", /*enabled=*/false);
  addSimWindowMenuItem(*ax, app, kEditor, "_zoomTop:", true, AXError::cannotComplete);

  perform(MacWindowAction::left);
  perform(MacWindowAction::center);
  perform(MacWindowAction::top);
  perform(MacWindowAction::leftAndRight);
  scheduler.advance(0.01);
  EXPECT_THAT(ax->actionsPerformed(), ElementsAre("AXPress", "AXPress"));
  EXPECT_THAT(reports,
              ElementsAre(Report{"org.example.Editor", "Center", "Center is not available for this window."},
                          Report{"org.example.Editor", "Top", "Editor did not respond."},
                          Report{"org.example.Editor", "Left & Right", "Editor has no Left & Right in its Window menu."}));
  EXPECT_TRUE(log.contains("TavrelMac:window left id=org.example.Editor ok peer="));
  EXPECT_TRUE(log.contains("TavrelMac:window top id=org.example.Editor FAILED — Editor did not respond. peer="));
}

// A menu bar whose items carry titles only, as the toolkits' menus do: bar menus by title,
// each with its items' titles. Returns the items in order.
std::vector<AXElement> addTitledMenus(SimAccessibility& ax, const AXElement& app, ProcessID pid,
                                      const std::vector<std::pair<std::string, std::vector<std::string>>>& menus) {
  auto bar = ax.makeElement(pid, "AXMenuBar");
  ax.setValue(app, "AXMenuBar", bar);
  std::vector<AXElement> items;
  for (const auto& [title, titles] : menus) {
    auto barItem = ax.makeElement(pid, "AXMenuBarItem");
    ax.setValue(barItem, "AXTitle", title);
    ax.addChild(bar, barItem);
    auto menu = ax.makeElement(pid, "AXMenu");
    ax.addChild(barItem, menu);
    for (const auto& itemTitle : titles) {
      auto item = ax.makeElement(pid, "AXMenuItem");
      ax.setValue(item, "AXTitle", itemTitle);
      ax.setAction(item, "AXPress", [] { return AXError::success; });
      ax.addChild(menu, item);
      items.push_back(item);
    }
  }
  return items;
}

TEST_F(WindowActionsTest, ItemsWithoutIdentifiersAreFoundByTitleInsideTheirMenus) {
  const auto items = addTitledMenus(*ax, app, kEditor,
                                    {{"File", {"Left", "Close Window"}}, {"window", {"LEFT", "Minimise"}}});
  using Titles = HostWindowActions::MenuTitles;
  EXPECT_EQ(HostWindowActions::findMenuItem(*ax, "_zoomLeft:", app, HostWindowActions::menuTitles(MacWindowAction::left)),
            items[2])
      << "only inside the Window menu, letter case aside";
  EXPECT_EQ(HostWindowActions::findMenuItem(*ax, "", app, Titles{{"File"}, {"Close Window"}}), items[1]);
  EXPECT_EQ(HostWindowActions::findMenuItem(*ax, "", app, Titles{{"View"}, {"Left"}}), nullptr);
  EXPECT_EQ(HostWindowActions::findMenuItem(*ax, "_zoomLeft:", app), nullptr) << "no titles, no title match";

  // The application's own items go first: no window button is pressed.
  const auto window = addSimWindow(*ax, app, kEditor);
  perform(MacWindowAction::minimize);
  perform(MacWindowAction::close);
  perform(MacWindowAction::left);
  scheduler.advance(0.01);
  EXPECT_THAT(ax->actionsPerformed(), ElementsAre("AXPress", "AXPress", "AXPress"));
  EXPECT_EQ(axBool(*ax, window.window, "AXMinimized"), false);
  EXPECT_THAT(reports, IsEmpty());
}

struct ArrangementCase {
  MacWindowAction action;
  std::optional<DisplayRect> expected;
};

TEST(WindowArrangement, ArrangementsWithoutAMenuItemFillTheirShareOfTheUsableArea) {
  const DisplayRect area{1920, 25, 1281, 775};
  const DisplayRect window{2000, 100, 400, 300};
  const std::vector<ArrangementCase> cases{
      {MacWindowAction::fill, area},
      {MacWindowAction::center, DisplayRect{2361, 263, 400, 300}},
      {MacWindowAction::left, DisplayRect{1920, 25, 641, 775}},
      {MacWindowAction::right, DisplayRect{2561, 25, 640, 775}},
      {MacWindowAction::top, DisplayRect{1920, 25, 1281, 388}},
      {MacWindowAction::bottom, DisplayRect{1920, 413, 1281, 387}},
      {MacWindowAction::topLeft, DisplayRect{1920, 25, 641, 388}},
      {MacWindowAction::topRight, DisplayRect{2561, 25, 640, 388}},
      {MacWindowAction::bottomLeft, DisplayRect{1920, 413, 641, 387}},
      {MacWindowAction::bottomRight, DisplayRect{2561, 413, 640, 387}},
      {MacWindowAction::leftAndRight, std::nullopt},
      {MacWindowAction::restore, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(HostWindowActions::caseName(c.action));
    EXPECT_EQ(HostWindowActions::arrangedFrame(c.action, window, area), c.expected);
  }
  // A window larger than the area is centred at the area's size.
  EXPECT_EQ(HostWindowActions::arrangedFrame(MacWindowAction::center, {0, 0, 3000, 2000}, area), area);
}

TEST_F(WindowActionsTest, TheMenuSearchStopsAtItsDepthAndItsCount) {
  // A chain below the menu bar: level 5 is still compared, level 6 never is.
  auto chain = [&](int levels, const std::string& identifier) {
    auto bar = ax->makeElement(kEditor, "AXMenuBar");
    AXElement parent = bar;
    for (int level = 1; level <= levels; ++level) {
      auto child = ax->makeElement(kEditor, "AXMenuItem");
      ax->addChild(parent, child);
      parent = child;
    }
    ax->setValue(parent, "AXIdentifier", identifier);
    ax->setValue(app, "AXMenuBar", bar);
    return parent;
  };
  const auto atFive = chain(5, "x");
  EXPECT_EQ(HostWindowActions::findMenuItem(*ax, "x", app), atFive);
  chain(6, "x");
  EXPECT_EQ(HostWindowActions::findMenuItem(*ax, "x", app), nullptr);

  // A wide menu: the 2000th element examined is found, the 2001st is not.
  auto bar = ax->makeElement(kEditor, "AXMenuBar");
  std::vector<AXElement> items;
  for (int i = 0; i < 2000; ++i) {
    items.push_back(ax->makeElement(kEditor, "AXMenuItem"));
    ax->addChild(bar, items.back());
  }
  ax->setValue(app, "AXMenuBar", bar);
  ax->setValue(items[1998], "AXIdentifier", std::string("last"));
  EXPECT_EQ(HostWindowActions::findMenuItem(*ax, "last", app), items[1998]);
  ax->setValue(items[1999], "AXIdentifier", std::string("beyond"));
  EXPECT_EQ(HostWindowActions::findMenuItem(*ax, "beyond", app), nullptr);
}

// ------------------------------------------------------------------ moving to another display

struct PlacementCase {
  const char* name;
  DisplayRect window;
  std::optional<DisplayRect> source;
  DisplayRect target;
  DisplayRect expected;
};

TEST(WindowPlacement, TheWindowKeepsItsRelativePlaceAndShrinksToFit) {
  const DisplayRect source{0, 25, 1920, 1055};
  const DisplayRect target{1920, 25, 1280, 775};
  const std::vector<PlacementCase> cases{
      {"left edge stays left", {0, 300, 800, 400}, source, target, {1920, 182, 800, 400}},
      {"right edge stays right", {1120, 25, 800, 400}, source, target, {2400, 25, 800, 400}},
      {"centred stays centred", {560, 352.5, 800, 400}, source, target, {2160, 213, 800, 400}},
      {"larger than the target fills it from its top left", {0, 25, 1900, 1000}, source, target,
       {1920, 25, 1280, 775}},
      {"on no display: centred", {5000, 5000, 600, 400}, std::nullopt, target, {2260, 213, 600, 400}},
      {"as wide as its display: centred across", {0, 25, 1920, 400}, source, target, {1920, 25, 1280, 400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HostWindowActions::placeOnDisplay(c.window, c.source, c.target), c.expected);
  }
  // A centred window with one point of room lands on a half, which rounds away from zero.
  const DisplayRect centred{100, 25, 100, 100};
  const DisplayRect wide{0, 25, 300, 100};
  EXPECT_EQ(HostWindowActions::placeOnDisplay(centred, wide, {0, 0, 101, 100}).x, 1.0);
  EXPECT_EQ(HostWindowActions::placeOnDisplay(centred, wide, {-1, 0, 101, 100}).x, -1.0);
}

TEST_F(WindowActionsTest, MoveToDisplayUsesVisibleFramesAndSetsThePositionAroundTheSize) {
  const auto window = addSimWindow(*ax, app, kEditor, {.position = {0, 25}, .size = {1900, 1000}});
  perform(MacWindowAction::moveToDisplay, "", 2);
  scheduler.advance(0.5);
  EXPECT_THAT(ax->writesPerformed(), ElementsAre("AXPosition", "AXSize", "AXPosition"));
  EXPECT_EQ(axPoint(*ax, window.window, "AXPosition"), (AXPoint{1920, 25}));
  EXPECT_EQ(axSize(*ax, window.window, "AXSize"), (AXSize{1280, 775}));
  EXPECT_THAT(reports, IsEmpty());
  EXPECT_TRUE(log.contains("TavrelMac:window moveToDisplay 2 id=org.example.Editor ok peer="));
}

TEST_F(WindowActionsTest, AWindowThatFitsIsOnlyRepositioned) {
  addSimWindow(*ax, app, kEditor, {.position = {1120, 500}, .size = {800, 400}});
  perform(MacWindowAction::moveToDisplay, "", 2);
  scheduler.advance(0.5);
  EXPECT_THAT(ax->writesPerformed(), ElementsAre("AXPosition"));
}

TEST_F(WindowActionsTest, MoveToDisplayFailuresSayWhy) {
  struct Case {
    const char* name;
    SimWindowOptions options;
    std::uint32_t display;
    bool fullScreen;
    std::string message;
  };
  const std::vector<Case> cases{
      {"unknown display", {}, 7, false, "That display isn’t on the computer any more."},
      {"full screen", {}, 2, true, "This window is in Full Screen. Take it out of Full Screen first."},
      {"position not settable", {.positionSettable = false}, 2, false, "This window can’t be moved."},
      {"already there", {.position = {1950, 100}, .size = {200, 200}}, 2, false,
       "This window is already on that display."},
      {"the window never lands", {.responds = false}, 2, false, "Editor did not move the window."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    const auto window = addSimWindow(*ax, app, kEditor, c.options);
    ax->setValue(window.window, "AXFullScreen", c.fullScreen);
    perform(MacWindowAction::moveToDisplay, "", c.display);
    scheduler.advance(1.1);
    EXPECT_THAT(reports, ElementsAre(Report{"org.example.Editor", "Move to Display", c.message}));
  }
  EXPECT_TRUE(log.contains("TavrelMac:window moveToDisplay 2 unchanged after 1s, AXError=0"));
}

TEST_F(WindowActionsTest, TheScreensAreReadWhenTheCommandIsChecked) {
  addSimWindow(*ax, app, kEditor, {.position = {0, 25}});
  perform(MacWindowAction::moveToDisplay, "", 2);
  displays->remove(2);
  scheduler.advance(0.5);
  EXPECT_THAT(reports, IsEmpty());
  perform(MacWindowAction::moveToDisplay, "", 2);
  scheduler.advance(0.5);
  EXPECT_THAT(reports,
              ElementsAre(Report{"org.example.Editor", "Move to Display", "That display isn’t on the computer any "
                                                                          "more."}));
}

// ------------------------------------------------------------------ the front window's display

TEST_F(WindowActionsTest, TheFrontWindowsDisplayIsTheOneShowingMostOfIt) {
  displays->add(SimDisplayRegistry::makeRecord(3, "Copy", {0, 0, 1920, 1080}));
  displays->setMirror(3, 1);
  struct Case {
    const char* name;
    AXPoint position;
    AXSize size;
    std::optional<DisplayID> expected;
  };
  const std::vector<Case> cases{
      {"on the left", {100, 100}, {400, 300}, 1},
      {"mostly on the right", {1800, 100}, {400, 300}, 2},
      {"equal parts: the earlier display", {1720, 100}, {400, 300}, 1},
      {"outside every display", {5000, 5000}, {400, 300}, std::nullopt},
      {"empty frame", {100, 100}, {0, 300}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    addSimWindow(*ax, app, kEditor, {.position = c.position, .size = c.size});
    EXPECT_EQ(HostWindowActions::displayContainingFrontWindow(kEditor, *ax, *displays), c.expected);
  }
  EXPECT_EQ(ax->messagingTimeout(app), 0.25);
  ax->setHung(kEditor, true);
  EXPECT_EQ(HostWindowActions::displayContainingFrontWindow(kEditor, *ax, *displays), std::nullopt);
  EXPECT_EQ(HostWindowActions::displayContainingFrontWindow(999, *ax, *displays), std::nullopt);
}

}  // namespace
}  // namespace tavrel
