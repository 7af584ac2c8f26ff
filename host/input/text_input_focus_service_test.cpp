#include "host/input/text_input_focus_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "platform/accessibility/sim/sim_accessibility.h"
#include "platform/workspace/sim/sim_workspace.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr ProcessID kEditor = 501;
constexpr ProcessID kBrowser = 502;
constexpr ProcessID kDock = 90;

// An editor in front whose window holds a text field and a button, a browser, and the Dock
// with one item; clicks land on the elements placed at their points.
class TextFocusTest : public ::testing::Test {
 protected:
  TextFocusTest() {
    workspace->add({kEditor, "org.example.Editor", "Editor", ActivationPolicy::regular});
    workspace->add({kBrowser, "org.example.Browser", "Browser", ActivationPolicy::regular});
    workspace->add({kDock, "com.apple.dock", "Dock", ActivationPolicy::accessory});
    workspace->activate(kEditor);
    editor = ax->makeElement(kEditor, "AXApplication");
    ax->setApplication(kEditor, editor);
    browser = ax->makeElement(kBrowser, "AXApplication");
    ax->setApplication(kBrowser, browser);
    window = ax->makeElement(kEditor, "AXWindow");
    ax->addChild(editor, window);
    field = ax->makeElement(kEditor, "AXTextField");
    ax->addChild(window, field);
    button = ax->makeElement(kEditor, "AXButton");
    ax->addChild(window, button);
    picture = ax->makeElement(kEditor, "AXImage");
    ax->addChild(window, picture);
    ax->placeForHitTest(window, 0, 0, 1000, 800);
    ax->placeForHitTest(field, 10, 10, 200, 20);
    ax->placeForHitTest(button, 10, 50, 80, 20);
    auto dockList = ax->makeElement(kDock, "AXList");
    dockItem = ax->makeElement(kDock, "AXApplicationDockItem");
    ax->addChild(dockList, dockItem);
    ax->placeForHitTest(dockItem, 400, 1040, 60, 40);
    dockOwned = ax->makeElement(kDock, "AXGroup");
    ax->placeForHitTest(dockOwned, 500, 1040, 60, 40);
    ax->setFocusedElement(button);

    service = TextInputFocusService::make({scheduler, scheduler, workspace, ax});
    service->onTextInputFocusChange = [this](bool focused) { published.push_back(focused); };
  }
  ~TextFocusTest() override {
    onMain([&] { service.reset(); });
  }

  template <class F>
  void onMain(F&& body) {
    scheduler.post([&] { body(); });
    scheduler.runUntilIdle();
  }
  void start() { onMain([&] { service->start(); }); }
  void click(double x, double y) { onMain([&] { service->noteClick(x, y); }); }

  ManualScheduler scheduler;
  std::shared_ptr<SimWorkspace> workspace = std::make_shared<SimWorkspace>();
  std::shared_ptr<SimAccessibility> ax = std::make_shared<SimAccessibility>(scheduler);
  AXElement editor, browser, window, field, button, picture, dockItem, dockOwned;
  std::shared_ptr<TextInputFocusService> service;
  std::vector<bool> published;
  testing::LogCapture log;
};

// ------------------------------------------------------------------ the text-like rules

struct TextLikeCase {
  const char* name;
  std::function<AXElement(SimAccessibility&)> build;
  TextInputFocusService::Classification expected;
};

AXElement element(SimAccessibility& ax, const std::string& role, std::initializer_list<std::pair<std::string, AXValue>> values = {}) {
  auto e = ax.makeElement(1, role);
  for (const auto& [attribute, value] : values) ax.setValue(e, attribute, value);
  return e;
}

// `depth` plain ancestors between the element and a text field above it.
// A parent holds its children, not the other way round: `keep` holds the top.
AXElement underTextField(SimAccessibility& ax, int depth, std::vector<AXElement>& keep) {
  auto top = element(ax, "AXTextArea");
  keep.push_back(top);
  AXElement parent = top;
  for (int i = 0; i < depth; ++i) {
    auto child = element(ax, "AXGroup");
    ax.addChild(parent, child);
    parent = child;
  }
  return parent;
}

TEST(TextLikeRules, EachRuleDecidesAsItsTableSays) {
  ManualScheduler scheduler;
  SimAccessibility ax(scheduler);
  std::vector<AXElement> keep;
  const TextInputFocusService::Classification text{true, false}, caret{false, true}, none{false, false};
  const std::vector<TextLikeCase> cases{
      {"text role", [](auto& ax) { return element(ax, "AXSearchField"); }, text},
      {"group without hints", [](auto& ax) { return element(ax, "AXGroup", {{"AXRoleDescription", std::string("group")}}); }, none},
      {"group described as text in any case",
       [](auto& ax) { return element(ax, "AXGroup", {{"AXRoleDescription", std::string("Rich TEXT area")}}); }, text},
      {"web area described as an editor",
       [](auto& ax) { return element(ax, "AXWebArea", {{"AXRoleDescription", std::string("Editor")}}); }, text},
      {"editable web area", [](auto& ax) { return element(ax, "AXWebArea", {{"AXEditable", true}}); }, text},
      {"scroll area not editable", [](auto& ax) { return element(ax, "AXScrollArea", {{"AXEditable", false}}); }, none},
      {"text subrole", [](auto& ax) { return element(ax, "AXUnknown", {{"AXSubrole", std::string("AXSearchField")}}); }, text},
      {"editable as a number", [](auto& ax) { return element(ax, "AXStaticText", {{"AXEditable", 1.0}}); }, text},
      {"settable string value",
       [](auto& ax) {
         auto e = element(ax, "AXUnknown", {{"AXValue", std::string("hi")}});
         ax.setSettable(e, "AXValue", true);
         return e;
       },
       text},
      {"settable value that cannot be read",
       [](auto& ax) {
         auto e = element(ax, "AXUnknown");
         ax.setSettable(e, "AXValue", true);
         return e;
       },
       text},
      {"settable value that reads nil",
       [](auto& ax) {
         auto e = element(ax, "AXUnknown", {{"AXValue", std::monostate{}}});
         ax.setSettable(e, "AXValue", true);
         return e;
       },
       none},
      {"settable number value",
       [](auto& ax) {
         auto e = element(ax, "AXSlider", {{"AXValue", 3.0}});
         ax.setSettable(e, "AXValue", true);
         return e;
       },
       none},
      {"string value not settable", [](auto& ax) { return element(ax, "AXUnknown", {{"AXValue", std::string("x")}}); }, none},
      {"caret attribute", [](auto& ax) { return element(ax, "AXUnknown", {{"AXNumberOfCharacters", 12.0}}); }, caret},
      {"caret attribute reading nil", [](auto& ax) { return element(ax, "AXUnknown", {{"AXSelectedText", std::monostate{}}}); }, none},
      {"text field five levels up", [&keep](auto& ax) { return underTextField(ax, 5, keep); }, text},
      {"text field six levels up", [&keep](auto& ax) { return underTextField(ax, 6, keep); }, none},
      {"an ancestor's settable value does not count",
       [&keep](auto& ax) {
         auto parent = element(ax, "AXUnknown", {{"AXValue", std::string("x")}});
         keep.push_back(parent);
         ax.setSettable(parent, "AXValue", true);
         auto child = element(ax, "AXImage");
         ax.addChild(parent, child);
         return child;
       },
       none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = c.build(ax);
    keep.push_back(e);
    EXPECT_EQ(TextInputFocusService::classifyTextEntry(ax, e, std::nullopt), c.expected);
  }
}

TEST(TextLikeRules, PrefetchedAttributesServeOnlyTheFirstLevel) {
  ManualScheduler scheduler;
  SimAccessibility ax(scheduler);
  const auto parent = element(ax, "AXTextField");
  const auto child = element(ax, "AXImage");
  ax.addChild(parent, child);
  const TextInputFocusService::Attributes says{std::string("AXTextArea"), std::nullopt, std::nullopt};
  EXPECT_TRUE(TextInputFocusService::classifyTextEntry(ax, element(ax, "AXImage"), says).textLike);
  EXPECT_TRUE(TextInputFocusService::classifyTextEntry(ax, child, TextInputFocusService::Attributes{}).textLike);
}

// ------------------------------------------------------------------ sampling

TEST_F(TextFocusTest, StartSamplesAtOnceAndThePollFollowsTheFocus) {
  ax->setFocusedElement(field);
  start();
  EXPECT_THAT(published, ElementsAre(true));
  EXPECT_TRUE(log.contains("TavrelMac:textFocus started"));
  EXPECT_TRUE(log.contains("TavrelMac:textFocus focused role=AXTextField sub=- desc=- edit=? text=1 caret=0 → true"));

  ax->setFocusedElement(button);
  scheduler.advance(0.36);
  EXPECT_THAT(published, ElementsAre(true, false));
  ax->setFocusedElement(nullptr);
  scheduler.advance(0.36);
  EXPECT_TRUE(log.contains("TavrelMac:textFocus focused role=nil → false"));
  // Unchanged samples are neither logged nor published again.
  scheduler.advance(3.0);
  EXPECT_EQ(log.count("focused role=nil"), 1u);
  EXPECT_EQ(log.count("TavrelMac:textFocus → "), 2u);
  EXPECT_THAT(published, ElementsAre(true, false));
}

TEST_F(TextFocusTest, TheFrontApplicationAnswersWhenTheSystemWideElementDoesNot) {
  ax->setFocusedElement(nullptr);
  ax->setValue(editor, "AXFocusedUIElement", field);
  start();
  EXPECT_THAT(published, ElementsAre(true));
  EXPECT_EQ(ax->messagingTimeout(editor), 0.25);
  EXPECT_EQ(ax->messagingTimeout(ax->systemWide()), 0.25);
}

TEST_F(TextFocusTest, AFocusNotificationSamplesWithoutWaitingForThePoll) {
  start();
  ASSERT_THAT(published, IsEmpty());
  ax->setFocusedElement(field);
  ax->post(editor, "AXFocusedUIElementChanged");
  scheduler.runUntilIdle();
  EXPECT_THAT(published, ElementsAre(true));
}

TEST_F(TextFocusTest, WithoutAccessibilityTrustNothingIsWatchedAndClicksAreIgnored) {
  ax->setTrusted(false);
  ax->setFocusedElement(field);
  start();
  click(500, 500);
  scheduler.advance(3.0);
  EXPECT_TRUE(log.contains("TavrelMac:textFocus AX not trusted — text focus strip disabled"));
  EXPECT_THAT(published, IsEmpty());
  EXPECT_EQ(ax->observersCreated(), 0);
  onMain([&] { service->publishCurrentState(); });
  EXPECT_THAT(published, ElementsAre(false));
}

TEST_F(TextFocusTest, StopPublishesFalseAndForgetsSoARestartWakesAndLogsAnew) {
  ax->setFocusedElement(field);
  start();
  onMain([&] { service->stop(); });
  EXPECT_THAT(published, ElementsAre(true, false));
  EXPECT_FALSE(service->isWatching());
  const auto wakes = log.count("TavrelMac:textFocus wake AX pid=501 ");
  start();
  EXPECT_THAT(published, ElementsAre(true, false, true));
  EXPECT_EQ(log.count("TavrelMac:textFocus wake AX pid=501 "), wakes + 1);
  EXPECT_EQ(log.count("focused role=AXTextField"), 2u);
}

TEST_F(TextFocusTest, TheFirstAnnouncementStartsWatchingAndTellsTheState) {
  onMain([&] { service->announceCurrent(); });
  EXPECT_TRUE(service->isWatching());
  EXPECT_THAT(published, ElementsAre(false));
}

// ------------------------------------------------------------------ clicks

TEST_F(TextFocusTest, AClickOnContentHoldsTrueForTheOptimisticPeriod) {
  start();
  click(600, 400);  // the window's plain content; the focus stays on the button
  EXPECT_THAT(published, ElementsAre(true));
  EXPECT_TRUE(log.contains("TavrelMac:textFocus optimistic → true reason=hit-content"));
  EXPECT_TRUE(log.contains("TavrelMac:textFocus click AX role=AXWindow subrole=- editable=? textLike=0 caret=0"));
  // The refresh burst and the poll sample false meanwhile; none of them wins before 2.5 s.
  scheduler.advance(2.45);
  EXPECT_THAT(published, ElementsAre(true));
  scheduler.advance(0.5);
  EXPECT_THAT(published, ElementsAre(true, false));
}

TEST_F(TextFocusTest, AClickWhereNothingAnswersHoldsTrueAndWakesTheFrontApplication) {
  start();
  testing::LogCapture lines;
  click(5000, 5000);
  EXPECT_THAT(published, ElementsAre(true));
  EXPECT_TRUE(lines.contains("TavrelMac:textFocus click AX element=nil at (5000.0, 5000.0)"));
  EXPECT_TRUE(lines.contains("reason=hit-nil"));
  EXPECT_TRUE(lines.contains("TavrelMac:textFocus wake AX pid=501 manual=-25205 enhanced=-25205 force=1"));
  scheduler.advance(2.4);
  EXPECT_THAT(published, ElementsAre(true));
  scheduler.advance(0.5);
  EXPECT_THAT(published, ElementsAre(true, false));
}

TEST_F(TextFocusTest, AClickOnSystemChromeEndsTheOptimisticPeriodAtOnceAndWakesNothing) {
  for (const auto& [x, what] : {std::pair{410.0, "a dock item"}, std::pair{510.0, "an element of the dock"}}) {
    SCOPED_TRACE(what);
    start();
    published.clear();
    click(600, 400);
    testing::LogCapture lines;
    click(x, 1050);
    EXPECT_THAT(published, ElementsAre(true, false));
    EXPECT_FALSE(lines.contains("wake AX"));
  }
}

TEST_F(TextFocusTest, AClickOnAButtonLikeElementEndsTheHoldUntilATextFieldAnswers) {
  start();
  click(600, 400);
  click(20, 55);  // the button
  EXPECT_THAT(published, ElementsAre(true, false));

  // An image inside a button counts as the button.
  auto inner = ax->makeElement(kEditor, "AXImage");
  ax->addChild(button, inner);
  ax->placeForHitTest(inner, 20, 52, 10, 10);
  click(600, 400);
  click(22, 54);
  EXPECT_THAT(published, ElementsAre(true, false, true, false));

  // The focus still on a text field: the next sample says true again.
  ax->setFocusedElement(field);
  scheduler.advance(0.06);
  EXPECT_THAT(published, ElementsAre(true, false, true, false, true));
}

TEST_F(TextFocusTest, AClickOnTextSaysSoAndASampleSayingTrueAlwaysPublishes) {
  start();
  click(20, 15);
  EXPECT_TRUE(log.contains("reason=hit-text"));
  EXPECT_THAT(published, ElementsAre(true));
  ax->setFocusedElement(field);
  scheduler.advance(5.0);
  EXPECT_THAT(published, ElementsAre(true));
}

// ------------------------------------------------------------------ the observer

TEST_F(TextFocusTest, ActivationsReattachWhilePollTicksAndRefreshStepsDoNot) {
  start();
  EXPECT_EQ(ax->observersCreated(), 1);
  scheduler.advance(3.0);
  click(600, 400);
  scheduler.advance(3.0);
  EXPECT_EQ(ax->observersCreated(), 1);

  workspace->activate(kEditor);  // the same application again
  scheduler.runUntilIdle();
  EXPECT_EQ(ax->observersCreated(), 2);
  EXPECT_EQ(ax->observersAlive(), 1);

  workspace->activate(kBrowser);
  scheduler.advance(3.0);
  EXPECT_EQ(ax->observersCreated(), 3);
  EXPECT_EQ(ax->observersAlive(), 1);
  EXPECT_EQ(ax->registrations(), 2);
}

TEST_F(TextFocusTest, ForcedAttachesAskedWhileOneIsInFlightCoalesceIntoOne) {
  onMain([&] {
    service->start();
    workspace->activate(kBrowser);
    workspace->activate(kEditor);
  });
  // The start's attach, then one for both activations.
  EXPECT_EQ(ax->observersCreated(), 2);
  EXPECT_EQ(ax->observersAlive(), 1);
}

TEST_F(TextFocusTest, AnAttachResultArrivingAfterAStopIsTornDown) {
  onMain([&] {
    service->start();
    service->stop();
  });
  EXPECT_EQ(ax->observersCreated(), 1);
  EXPECT_EQ(ax->observersAlive(), 0);
  ax->setFocusedElement(field);
  ax->post(editor, "AXFocusedUIElementChanged");
  scheduler.advance(1.0);
  EXPECT_THAT(published, IsEmpty());
}

TEST_F(TextFocusTest, AnApplicationWithoutAnObserverIsFollowedByThePoll) {
  ax->failObserversFor(kEditor, true);
  start();
  EXPECT_EQ(ax->observersAlive(), 0);
  ax->setFocusedElement(field);
  scheduler.advance(0.36);
  EXPECT_THAT(published, ElementsAre(true));
}

TEST_F(TextFocusTest, AServiceThatGoesDetachesItsObserver) {
  start();
  ASSERT_EQ(ax->observersAlive(), 1);
  onMain([&] { service.reset(); });
  EXPECT_EQ(ax->observersAlive(), 0);
  ax->post(editor, "AXFocusedUIElementChanged");
  scheduler.advance(3.0);
  EXPECT_THAT(published, IsEmpty());
}

}  // namespace
}  // namespace tavrel
