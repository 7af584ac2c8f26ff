#include "tools/tavrel-client/input_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/manual_scheduler.h"
#include "tools/tavrel-client/input_script_runner.h"

namespace tavrel {
namespace {

using Messages = std::vector<TavrelMessage>;

msg::PointerEvent pointer(PointerPhase phase, double x, double y) { return {phase, x, y, 0}; }
msg::HidKeyEvent hid(bool down, std::uint16_t code, std::uint64_t flags) { return {down, code, flags}; }
msg::ScrollEvent scroll(ScrollGesturePhase phase, double dx, double dy, double x, double y) {
  return {dx, dy, x, y, phase, ScrollMomentumPhase::none, false, 0};
}

// Every message of the script, in order.
Messages messagesOf(const InputScript& script) {
  Messages out;
  for (const auto& step : script.steps) out.insert(out.end(), step.messages.begin(), step.messages.end());
  return out;
}

TEST(InputScriptTest, EachCommandBecomesTheMessagesAPhoneSends) {
  struct Case {
    const char* script;
    Messages messages;
  };
  const Case cases[] = {
      {"move 10 20.5", {pointer(PointerPhase::move, 10, 20.5)}},
      {"click", {pointer(PointerPhase::click, -1, -1)}},
      {"move 3 4\nclick right", {pointer(PointerPhase::move, 3, 4), pointer(PointerPhase::rightClick, 3, 4)}},
      {"move 3 4\n  click   left  ", {pointer(PointerPhase::move, 3, 4), pointer(PointerPhase::click, 3, 4)}},
      {"move 1 1\ndown\nmove 50 60\nup\nmove 70 80",
       {pointer(PointerPhase::move, 1, 1), pointer(PointerPhase::down, 1, 1), pointer(PointerPhase::drag, 50, 60),
        pointer(PointerPhase::up, 50, 60), pointer(PointerPhase::move, 70, 80)}},
      {"key return", {msg::KeyEvent{TavrelKey::returnKey}}},
      {"key SPACE", {msg::KeyEvent{TavrelKey::space}}},
      {"key delete", {msg::KeyEvent{TavrelKey::deleteKey}}},
      {"key a", {hid(true, 0, 0), hid(false, 0, 0)}},
      {"key f5", {hid(true, 96, 0), hid(false, 96, 0)}},
      {"key ctrl+c", {hid(true, 59, 0x40000), hid(true, 8, 0x40000), hid(false, 8, 0x40000), hid(false, 59, 0)}},
      {"key shift+cmd+left",
       {hid(true, 56, 0x20000), hid(true, 55, 0x120000), hid(true, 123, 0x120000), hid(false, 123, 0x120000),
        hid(false, 55, 0x20000), hid(false, 56, 0)}},
      {"key shift+return",
       {hid(true, 56, 0x20000), hid(true, 36, 0x20000), hid(false, 36, 0x20000), hid(false, 56, 0)}},
      {R"(text "Hello, \"world\"\n\ttab \\ done")", {msg::TypeText{"Hello, \"world\"\n\ttab \\ done"}}},
      {"text \"  spaced  \"", {msg::TypeText{"  spaced  "}}},
      {"scroll 0 -120",
       {scroll(ScrollGesturePhase::began, 0, 0, -1, -1), scroll(ScrollGesturePhase::changed, 0, -120, -1, -1),
        scroll(ScrollGesturePhase::ended, 0, 0, -1, -1)}},
      {"move 5 6\nscroll 1.5 2",
       {pointer(PointerPhase::move, 5, 6), scroll(ScrollGesturePhase::began, 0, 0, 5, 6),
        scroll(ScrollGesturePhase::changed, 1.5, 2, 5, 6), scroll(ScrollGesturePhase::ended, 0, 0, 5, 6)}},
      {"# a comment\n\n   \nmove 0 0\r\n# another", {pointer(PointerPhase::move, 0, 0)}},
      {"fit 1179 2556", {msg::FitScreenRequest{true, 1179, 2556, true}}},
      {"fit off", {msg::FitScreenRequest{false, 0, 0, true}}},
      {"add-display 0 1280 800 2", {msg::AddDisplay{AddDisplayRequest{1, 0, 1280, 800, 2, false, std::nullopt}}}},
      // Sizes the host must refuse pass through as written.
      {"add-display 3 -5 0 1 10 -20",
       {msg::AddDisplay{AddDisplayRequest{1, 3, -5, 0, 1, false, AddDisplayRequest::Place{10, -20}}}}},
      {"add-display 1 800 600 1 use", {msg::AddDisplay{AddDisplayRequest{1, 1, 800, 600, 1, true, std::nullopt}}}},
      {"add-display 1 800 600 1 0 0 use",
       {msg::AddDisplay{AddDisplayRequest{1, 1, 800, 600, 1, true, AddDisplayRequest::Place{0, 0}}}}},
      {"reshape-display 2 1000 700", {msg::ReshapeDisplay{2, 1000, 700}}},
      {"remove-display 2", {msg::RemoveDisplay{2}}},
      {"arrange 77 -1920 0", {msg::ArrangeDisplays{{DisplayPlacement{77, -1920, 0}}, 0}}},
      {"menu-bar org.example.Editor", {msg::RequestMenuBar{"org.example.Editor"}}},
      {R"(menu-press org.example.Editor 1.3.1 "File" "Open \"Recent\""  "Beta")",
       {msg::PressMenuItem{"org.example.Editor", {1, 3, 1}, {"File", "Open \"Recent\"", "Beta"}}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto script = InputScript::parse(c.script);
    ASSERT_TRUE(script.has_value()) << script.error().description();
    EXPECT_EQ(messagesOf(*script), c.messages);
  }
}

TEST(InputScriptTest, WaitsAreStepsOfTheirOwnAndStepsKnowTheirLines) {
  const auto script = InputScript::parse("move 1 2\n\nwait 250\nkey tab\nwait 0\n");
  ASSERT_TRUE(script.has_value());
  ASSERT_EQ(script->steps.size(), 4u);
  EXPECT_EQ(script->steps[0].line, 1);
  EXPECT_EQ(script->steps[1], (InputScript::Step{{}, 250, 3}));
  EXPECT_EQ(script->steps[2].line, 4);
  EXPECT_EQ(script->steps[2].messages.size(), 2u);
  EXPECT_EQ(script->steps[3], (InputScript::Step{{}, 0, 5}));
}

TEST(InputScriptTest, ABadLineIsRefusedWithItsNumber) {
  struct Case {
    const char* script;
    int line;
    const char* message;
  };
  const Case cases[] = {
      {"jump 1 2", 1, "unknown command \"jump\""},
      {"move 1 2\nMOVE 3 4", 2, "unknown command \"MOVE\""},
      {"move 1", 1, "expected move X Y"},
      {"move 1 2 3", 1, "expected move X Y"},
      {"move x 2", 1, "expected move X Y with numbers"},
      {"move 1e3 nan", 1, "expected move X Y with numbers"},
      {"move 1 inf", 1, "expected move X Y with numbers"},
      {"move 1 0x10", 1, "expected move X Y with numbers"},
      {"move -1 2", 1, "numbers out of range in move X Y"},
      {"move 1000001 2", 1, "numbers out of range in move X Y"},
      {"fit 1179", 1, "expected fit W H or fit off"},
      {"fit -1 20", 1, "expected fit W H with whole numbers of pixels"},
      {"add-display 1 800 600", 1, "expected add-display NUMBER W H SCALE [X Y] [use]"},
      {"add-display 1 800 600 use", 1, "expected add-display NUMBER W H SCALE [X Y] [use]"},
      {"add-display 1 800 wide 2", 1, "expected add-display NUMBER W H SCALE [X Y] [use] with numbers"},
      {"remove-display one", 1, "expected a display number"},
      {"click middle", 1, "expected click [left|right]"},
      {"click left now", 1, "expected click [left|right]"},
      {"down", 1, "down before any move"},
      {"up", 1, "up before any move"},
      {"move 1 1\nup", 2, "up without down"},
      {"move 1 1\ndown\ndown", 3, "down while the button is held (pressed on line 2)"},
      {"move 1 1\ndown now", 2, "expected down"},
      {"move 1 1\ndown\nclick", 3, "click while the button is held"},
      {"move 1 1\ndown\nscroll 1 1", 3, "scroll while the button is held"},
      {"move 1 1\n\ndown\nmove 2 2", 3, "the button pressed here is never released"},
      {"key", 1, "expected key NAME"},
      {"key a b", 1, "expected key NAME"},
      {"key hyper+a", 1, "unknown modifier \"hyper\""},
      {"key ctrl+control+a", 1, "modifier \"control\" given twice"},
      {"key ctrl+", 1, "unknown key \"\""},
      {"key banana", 1, "unknown key \"banana\""},
      {"text hello", 1, "expected text \"...\""},
      {"text", 1, "expected text \"...\""},
      {"text \"open", 1, "text without its closing quote"},
      {"text \"ends in escape\\\"", 1, "text without its closing quote"},
      {"text \"a\" b", 1, "unexpected characters after the closing quote"},
      {"text \"\\x\"", 1, "unknown escape \"\\x\" in text"},
      {"text \"\"", 1, "empty text"},
      {"text \"caf\xE9\"", 1, "text that is not UTF-8"},
      {"menu-bar", 1, "expected menu-bar BUNDLE"},
      {"menu-bar a b", 1, "expected menu-bar BUNDLE"},
      {"menu-press", 1, "expected menu-press BUNDLE PATH \"TITLE\"... with one title for each level of the path"},
      {"menu-press app 1.x \"File\"", 1, "expected menu-press BUNDLE PATH \"TITLE\"... with a path such as 1.0"},
      {"menu-press app 1..0 \"File\" \"New\"", 1, "expected menu-press BUNDLE PATH \"TITLE\"... with a path such as 1.0"},
      {"menu-press app 1.0 \"File\"", 1, "expected menu-press BUNDLE PATH \"TITLE\"... with one title for each level of the path"},
      {"menu-press app 1 File", 1, "in menu-press: expected a quoted text"},
      {"menu-press app 1 \"File", 1, "in menu-press: text without its closing quote"},
      {"scroll 1", 1, "expected scroll DX DY"},
      {"scroll 1 -2000000", 1, "numbers out of range in scroll DX DY"},
      {"wait", 1, "expected wait MS"},
      {"wait 1.5", 1, "expected wait MS with a whole number of milliseconds from 0 to 600000"},
      {"wait -1", 1, "expected wait MS with a whole number of milliseconds from 0 to 600000"},
      {"wait 600001", 1, "expected wait MS with a whole number of milliseconds from 0 to 600000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto script = InputScript::parse(c.script);
    ASSERT_FALSE(script.has_value());
    EXPECT_EQ(script.error(), (InputScriptError{c.line, c.message}));
  }
  EXPECT_EQ((InputScriptError{4, "up without down"}).description(), "line 4: up without down");
}

TEST(InputScriptRunnerTest, SendsInOrderAndWaitsOnTheClock) {
  ManualScheduler scheduler;
  const auto script = InputScript::parse("move 1 2\nclick\nwait 500\ntext \"a\"\nwait 250\nkey return");
  ASSERT_TRUE(script.has_value());
  Messages sent;
  int finished = 0;
  auto runner = InputScriptRunner::make(
      scheduler, *script,
      {.send = [&](const TavrelMessage& m) { sent.push_back(m); }, .onFinished = [&] { ++finished; }});
  runner->start();
  runner->start();  // a second start changes nothing
  scheduler.runUntilIdle();
  EXPECT_EQ(sent, (Messages{pointer(PointerPhase::move, 1, 2), pointer(PointerPhase::click, 1, 2)}));

  scheduler.advance(0.499);
  EXPECT_EQ(sent.size(), 2u);
  scheduler.advance(0.001);
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.back(), TavrelMessage(msg::TypeText{"a"}));
  EXPECT_EQ(finished, 0);
  scheduler.advance(0.25);
  EXPECT_EQ(sent.back(), TavrelMessage(msg::KeyEvent{TavrelKey::returnKey}));
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(runner->isFinished());
  scheduler.advance(10);
  EXPECT_EQ(finished, 1);
}

TEST(InputScriptRunnerTest, CancellingDuringAWaitSendsNothingMore) {
  ManualScheduler scheduler;
  const auto script = InputScript::parse("key a\nwait 100\nkey b");
  ASSERT_TRUE(script.has_value());
  Messages sent;
  bool finished = false;
  auto runner = InputScriptRunner::make(
      scheduler, *script,
      {.send = [&](const TavrelMessage& m) { sent.push_back(m); }, .onFinished = [&] { finished = true; }});
  runner->start();
  scheduler.runUntilIdle();
  EXPECT_EQ(sent.size(), 2u);
  runner->cancel();
  scheduler.advance(1);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_FALSE(finished);

  // Dropping a runner mid-wait is as good as cancelling it.
  sent.clear();
  auto dropped =
      InputScriptRunner::make(scheduler, *script, {.send = [&](const TavrelMessage& m) { sent.push_back(m); }});
  dropped->start();
  scheduler.runUntilIdle();
  dropped.reset();
  scheduler.advance(1);
  EXPECT_EQ(sent.size(), 2u);
}

}  // namespace
}  // namespace tavrel
