#include "tools/tavrel-client/input_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/manual_scheduler.h"
#include "core/protocol/typing_pace.h"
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
  const auto gesture = [](ScrollGesturePhase phase, double by) { return msg::GestureEvent{GestureKind::magnify, by, phase}; };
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
      // The requests a phone makes beyond pointing and typing.
      {"move-by 5 -3", {msg::PointerRelative{5, -3, 0, 0, 0, 0}}},
      {"move-by 5 -3 1 2 0.5", {msg::PointerRelative{5, -3, 1, 2, 0.5, 0}}},
      {"magnify 0.25",
       {gesture(ScrollGesturePhase::began, 0), gesture(ScrollGesturePhase::changed, 0.25),
        gesture(ScrollGesturePhase::ended, 0)}},
      {"workspace right", {msg::KeyEvent{TavrelKey::missionSpaceRight}}},
      {"media-key mute", {msg::MediaKeyEvent{7, true, 0}, msg::MediaKeyEvent{7, false, 0}}},
      {"paste \"two\\nlines\"", {msg::PasteText{"two\nlines"}}},
      {"clipboard \"from the phone\"", {msg::ClipboardText{"from the phone"}}},
      {"select-display 7", {msg::SelectDisplay{7}}},
      {"viewport-mode workstation", {msg::ViewportMode{ViewportMode::workstation}}},
      {"viewport 100 50 coasting", {msg::ViewportUpdate{100, 50, 0, 0, ViewportPanPhase::coasting}}},
      {"viewport-state 1 2 300 400 150 200 navigating",
       {msg::ViewportState{1, 2, 300, 400, 150, 200, ViewportNavigationMode::navigating, ViewportPanPhase::moved}}},
      {"viewer off", {msg::ViewerState{false}}},
      {"stop-stream", {msg::StopStream{std::nullopt}}},
      {"stop-stream \"\"", {msg::StopStream{std::string()}}},
      {"receiver-report 60 1 500000 1000", {msg::ReceiverReport{60, 1, 500000, 1000}}},
      {"data-saver on", {msg::SetDataSaver{DataSaverMode::reduced}}},
      {"cursor-shape 1F", {msg::RequestCursorShape{0x1f}}},
      {"hide-screen on", {msg::SetCurtain{true}}},
      {"hide-screen off", {msg::SetCurtain{false}}},
      {"arrange 2 1280 0 3 -800 0 main 3",
       {msg::ArrangeDisplays{{DisplayPlacement{2, 1280, 0}, DisplayPlacement{3, -800, 0}}, 3}}},
      {"open-desk 1 5 800 600 2 peep",
       {msg::OpenDesk{DeskOpenRequest{1, 5, 1600, 1200, 800, 600, 2, static_cast<std::uint8_t>(ViewportMode::peep)}}}},
      {"close-desk 1", {msg::CloseDesk{1}}},
      {"desk 2 move 10 20", {msg::DeskScoped::wrap(2, msg::PointerEvent{PointerPhase::move, 10, 20, 0})}},
      {"activate-app org.example.Editor launch", {msg::ActivateApp{"org.example.Editor", true}}},
      {"app-action windows org.example.Editor", {msg::AppAction{3, "org.example.Editor"}}},
      {"window-action move-to-display org.example.Editor 9", {msg::WindowAction{20, "org.example.Editor", 9}}},
      {"window-action close", {msg::WindowAction{1, "", 0}}},
      {"installed-apps", {msg::RequestInstalledApps{}}},
      {"context-menus on", {msg::SetContextMenus{true}}},
      {"context-press 1.0 \"Share\" \"Mail\"", {msg::PressContextMenuItem{0, {1, 0}, {"Share", "Mail"}}}},
      {"context-dismiss", {msg::DismissContextMenu{0}}},
      {"sound on", {msg::SetAudio{true}}},
      {"mic off", {msg::SetMic{false}}},
      {"camera on restore", {msg::SetCamera{true, false}}},
      {"camera on", {msg::SetCamera{true, true}}},
      {"host-mute on", {msg::SetHostMute{true}}},
      {"get-file", {msg::RequestSelectedFiles{}}},
      {"diagnostics-log", {msg::RequestDiagnosticsLog{}}},
      {"push-token \"\" production", {msg::ClientPushToken{"", true}}},
      {"host-identity \"Office \\\"A\\\"\" 3", {msg::SetHostIdentity{"Office \"A\"", HostMacKindWrite::fromWire(3)}}},
      {"host-identity \"Office\"", {msg::SetHostIdentity{"Office", HostMacKindWrite::automatic()}}},
      {"ping", {msg::Ping{}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto script = InputScript::parse(c.script);
    ASSERT_TRUE(script.has_value()) << script.error().description();
    EXPECT_EQ(messagesOf(*script), c.messages);
  }
}

// A context menu's token is the host's: the lines that press or dismiss one say so, and the
// runner fills it in. An await names a kind the host sends and how long it waits.
TEST(InputScriptTest, AwaitsAndContextMenusAreMarkedOnTheirSteps) {
  const auto script = InputScript::parse("click right\nawait hostContextMenu 2.5\ncontext-press 0 \"Copy\"\nawait displayAnswer");
  ASSERT_TRUE(script.has_value()) << script.error().description();
  ASSERT_EQ(script->steps.size(), 4u);
  EXPECT_FALSE(script->steps[0].latestContextMenu);
  EXPECT_EQ(script->steps[1].awaited, TavrelMessageType::hostContextMenu);
  EXPECT_EQ(script->steps[1].waitMillis, 2500);
  EXPECT_TRUE(script->steps[1].messages.empty());
  EXPECT_TRUE(script->steps[2].latestContextMenu);
  EXPECT_EQ(script->steps[3].waitMillis, InputScript::defaultAwaitMillis);
  const auto picture = InputScript::parse("await picture 1180x2556 90");
  ASSERT_TRUE(picture.has_value()) << picture.error().description();
  EXPECT_EQ(picture->steps[0].awaitedPicture, (InputScript::Step::PictureSize{1180, 2556}));
  EXPECT_FALSE(picture->steps[0].awaited);
  EXPECT_EQ(picture->steps[0].waitMillis, 90'000);
}

TEST(InputScriptTest, AnImageToPasteIsReadWhenTheScriptIs) {
  const auto reader = [](const std::filesystem::path& file) -> std::expected<Bytes, std::string> {
    if (file == "photo.png") return Bytes{0x89, 'P', 'N', 'G'};
    if (file == "empty.png") return Bytes{};
    return std::unexpected("cannot read " + file.string());
  };
  const auto pasted = InputScript::parse("paste-image photo.png", reader);
  ASSERT_TRUE(pasted.has_value()) << pasted.error().description();
  EXPECT_EQ(messagesOf(*pasted), (Messages{msg::PasteImage{Bytes{0x89, 'P', 'N', 'G'}}}));
  EXPECT_EQ(InputScript::parse("wait 1\npaste-image missing.png", reader).error(),
            (InputScriptError{2, "cannot read missing.png"}));
  EXPECT_EQ(InputScript::parse("paste-image empty.png", reader).error(),
            (InputScriptError{1, "the image empty.png is empty"}));
}

// The host types at most so much; a longer text is refused before it is sent.
TEST(InputScriptTest, TextLongerThanTheHostTypesIsRefused) {
  const std::string longText = "text \"" + std::string(TypingPace::maximumTypedBytes + 1, 'x') + "\"";
  EXPECT_EQ(InputScript::parse(longText).error().message,
            "text longer than the 4096 bytes the host types; paste it instead");
  EXPECT_TRUE(InputScript::parse("text \"" + std::string(TypingPace::maximumTypedBytes, 'x') + "\"").has_value());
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
      // Requests with bad arguments.
      {"hide-screen", 1, "expected hide-screen on|off"},
      {"hide-screen yes", 1, "expected hide-screen on|off"},
      {"context-menus on off", 1, "expected context-menus on|off"},
      {"key super+l", 1, "this computer takes no Super key from a device"},
      {"media-key louder", 1, "unknown media key \"louder\""},
      {"workspace up", 1, "expected workspace left|right"},
      {"move-by 1 2 1 1 1.5", 1, "expected move-by DX DY [BUTTONS [CLICKS [PRESSURE]]] with numbers (PRESSURE from 0 to 1)"},
      {"clipboard text", 1, "expected clipboard \"...\""},
      {"paste \"\"", 1, "empty text"},
      {"desk 1 key a", 1, "hidKeyEvent is not one a desk carries"},
      {"desk 1 desk 2 move 1 1", 1, "unknown command \"desk\" after desk"},
      {"desk one move 1 1", 1, "expected desk DESK COMMAND..."},
      {"desk 1 wait 10", 1, "wait sends nothing to a desk"},
      {"arrange 1 2", 1, "expected arrange DISPLAY-ID X Y [DISPLAY-ID X Y]... [main DISPLAY-ID]"},
      {"arrange 1 2 3 main", 1, "expected arrange DISPLAY-ID X Y [DISPLAY-ID X Y]... [main DISPLAY-ID]"},
      {"window-action fly", 1, "expected window-action ACTION [BUNDLE [DISPLAY-ID]], ACTION one of close|minimize|zoom|"
                            "full-screen|fill|center|left|right|top|bottom|top-left|top-right|bottom-left|"
                            "bottom-right|left-and-right|restore|hide-app|hide-others|quit-app|move-to-display"},
      {"app-action close org.example.Editor", 1, "expected app-action hide|quit|windows BUNDLE"},
      {"context-press \"Copy\"", 1, "expected context-press PATH \"TITLE\"... with a path such as 1.0"},
      {"context-press 1 Copy", 1, "in context-press: expected a quoted text"},
      {"context-dismiss 5", 1, "expected context-dismiss alone"},
      {"camera on now", 1, "expected camera on|off [restore]"},
      {"host-identity Office", 1, "expected host-identity \"NAME\" [KIND]: expected a quoted text"},
      {"host-identity \"Office\" 6", 1, "expected host-identity \"NAME\" [KIND] with KIND from 0 to 5"},
      {"await", 1, "expected await KIND [SECONDS]"},
      {"await setCurtain", 1, "await takes a kind of message the host sends, not \"setCurtain\""},
      {"await displayAnswer 0", 1, "expected await KIND [SECONDS] with SECONDS above 0 and at most 600"},
      {"await displayAnswer 601", 1, "expected await KIND [SECONDS] with SECONDS above 0 and at most 600"},
      {"await picture", 1, "expected await picture WxH [SECONDS]"},
      {"await picture 1180", 1, "expected await picture WxH [SECONDS] with WxH a size in pixels such as 1180x2556"},
      {"await picture 0x2556", 1, "expected await picture WxH [SECONDS] with WxH a size in pixels such as 1180x2556"},
      {"await picture 1180x2556 0", 1, "expected await KIND [SECONDS] with SECONDS above 0 and at most 600"},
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
  // The wait after the text is longer than the host takes to type one character.
  const auto script = InputScript::parse("move 1 2\nclick\nwait 500\ntext \"a\"\nwait 400\nkey return");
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
  scheduler.advance(0.4);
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

// The host types text stroke by stroke and takes pointer input between the strokes: a click
// after a text waits until the host can have typed all of it, or the click lands mid-text.
TEST(InputScriptRunnerTest, TextHoldsTheLinesAfterItUntilTheHostCanHaveTypedIt) {
  ManualScheduler scheduler;
  const auto script = InputScript::parse("move 10 10\nclick\ntext \"abcdef\"\nmove 90 90\nclick");
  ASSERT_TRUE(script.has_value());
  Messages sent;
  auto runner = InputScriptRunner::make(scheduler, *script, {.send = [&](const TavrelMessage& m) { sent.push_back(m); }});
  runner->start();
  scheduler.runUntilIdle();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.back(), TavrelMessage(msg::TypeText{"abcdef"}));
  const double typed = TypingPace::longestSeconds("abcdef") + InputScriptRunner::typingAllowanceSeconds;
  scheduler.advance(typed - 0.001);
  EXPECT_EQ(sent.size(), 3u) << "nothing points elsewhere while the host may still be typing";
  scheduler.advance(0.002);
  EXPECT_EQ(sent, (Messages{pointer(PointerPhase::move, 10, 10), pointer(PointerPhase::click, 10, 10),
                            msg::TypeText{"abcdef"}, pointer(PointerPhase::move, 90, 90),
                            pointer(PointerPhase::click, 90, 90)}));

  // A wait after the text counts towards the typing: a longer one is all the pause there is.
  sent.clear();
  const auto waited = InputScript::parse("text \"ab\"\nwait 2000\nkey return");
  ASSERT_TRUE(waited.has_value());
  auto second = InputScriptRunner::make(scheduler, *waited, {.send = [&](const TavrelMessage& m) { sent.push_back(m); }});
  second->start();
  scheduler.runUntilIdle();
  scheduler.advance(1.999);
  EXPECT_EQ(sent.size(), 1u);
  scheduler.advance(0.001);
  EXPECT_EQ(sent.size(), 2u);
}

// An await holds the lines after it until the host sends that kind, counting what came since
// the line before was sent (also during a wait in between), and not what came before it.
TEST(InputScriptRunnerTest, AnAwaitWaitsForTheHostsAnswerToTheLineBefore) {
  ManualScheduler scheduler;
  const auto script =
      InputScript::parse("add-display 0 640 480 1\nawait displayAnswer 5\narrange 9 0 0\nwait 100\nawait macDisplays\nkey a");
  ASSERT_TRUE(script.has_value());
  Messages sent;
  bool finished = false;
  auto runner = InputScriptRunner::make(
      scheduler, *script,
      {.send = [&](const TavrelMessage& m) { sent.push_back(m); }, .onFinished = [&] { finished = true; }});
  // An answer from before the script began answers nothing of it.
  runner->received(msg::DisplayAnswer{DisplayAnswer{0, 1, 9, true, ""}});
  runner->start();
  scheduler.runUntilIdle();
  ASSERT_EQ(sent.size(), 1u);
  scheduler.advance(3);
  EXPECT_EQ(sent.size(), 1u);
  runner->received(msg::CurtainState{true});
  scheduler.runUntilIdle();
  EXPECT_EQ(sent.size(), 1u) << "another kind does not end the await";
  runner->received(msg::DisplayAnswer{DisplayAnswer{1, 1, 9, true, ""}});
  scheduler.runUntilIdle();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent.back().is<msg::ArrangeDisplays>());
  // The arrangement comes during the wait: the await after it is met at once.
  scheduler.advance(0.05);
  runner->received(msg::MacDisplays{});
  scheduler.advance(0.06);
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_TRUE(finished);
}

// A picture await is met by a picture of that size decoded after the line before was sent:
// a phone that asked for a display of its shape goes on once it shows it, not after a guess.
TEST(InputScriptRunnerTest, APictureAwaitWaitsForAPictureOfItsSize) {
  ManualScheduler scheduler;
  const auto script = InputScript::parse("fit 1179 2556\nawait fitScreenState 60\nawait picture 1180x2556 60\nfit off");
  ASSERT_TRUE(script.has_value());
  Messages sent;
  bool finished = false;
  auto runner = InputScriptRunner::make(
      scheduler, *script,
      {.send = [&](const TavrelMessage& m) { sent.push_back(m); }, .onFinished = [&] { finished = true; }});
  // A picture of that size from before the request meets nothing.
  runner->pictureShown(1180, 2556);
  runner->start();
  scheduler.runUntilIdle();
  ASSERT_EQ(sent.size(), 1u);
  runner->received(msg::FitScreenState{true, ""});
  runner->pictureShown(786, 1704);
  scheduler.advance(30);
  EXPECT_EQ(sent.size(), 1u) << "a picture of another size does not end the await";
  runner->pictureShown(1180, 2556);
  scheduler.runUntilIdle();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(finished);

  // One that never comes ends the script with what it waited for.
  std::optional<std::string> why;
  const auto lone = InputScript::parse("await picture 640x480 2");
  auto waiting = InputScriptRunner::make(scheduler, *lone, {.onStopped = [&](int, const std::string& r) { why = r; }});
  waiting->start();
  scheduler.advance(2);
  EXPECT_EQ(why, "no picture of 640x480 came within 2 s");
}

TEST(InputScriptRunnerTest, AnAwaitThatIsNotMetEndsTheScriptWithItsLine) {
  ManualScheduler scheduler;
  const auto script = InputScript::parse("click right\nawait hostContextMenu 2\nkey a");
  ASSERT_TRUE(script.has_value());
  Messages sent;
  bool finished = false;
  std::optional<std::pair<int, std::string>> stopped;
  auto runner = InputScriptRunner::make(scheduler, *script,
                                        {.send = [&](const TavrelMessage& m) { sent.push_back(m); },
                                         .onFinished = [&] { finished = true; },
                                         .onStopped = [&](int line, const std::string& why) { stopped = {line, why}; }});
  runner->start();
  scheduler.advance(1.999);
  EXPECT_FALSE(stopped);
  scheduler.advance(0.001);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, (std::pair<int, std::string>{2, "no hostContextMenu came within 2 s"}));
  runner->received(msg::HostContextMenu{});
  scheduler.advance(10);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_FALSE(finished);
}

// The host names each context menu it shows; a press or dismiss goes to the newest one.
TEST(InputScriptRunnerTest, AContextMenuIsPressedByTheTokenTheHostGaveIt) {
  ManualScheduler scheduler;
  const auto script =
      InputScript::parse("click right\nawait hostContextMenu\ncontext-press 1 \"Open\"\ncontext-dismiss");
  ASSERT_TRUE(script.has_value());
  Messages sent;
  auto runner = InputScriptRunner::make(scheduler, *script, {.send = [&](const TavrelMessage& m) { sent.push_back(m); }});
  runner->start();
  scheduler.runUntilIdle();
  HostContextMenu older;
  older.token = 41;
  HostContextMenu newer;
  newer.token = 42;
  // Two menus come before the lines after the await go: the newer one is the one shown.
  runner->received(msg::HostContextMenu{older});
  runner->received(msg::HostContextMenu{newer});
  scheduler.runUntilIdle();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], TavrelMessage(msg::PressContextMenuItem{42, {1}, {"Open"}}));
  EXPECT_EQ(sent[2], TavrelMessage(msg::DismissContextMenu{42}));

  // Without a menu shown there is nothing to press: the script says so and ends.
  std::optional<std::string> why;
  const auto alone = InputScript::parse("context-dismiss");
  auto lone = InputScriptRunner::make(scheduler, *alone,
                                      {.send = [&](const TavrelMessage& m) { sent.push_back(m); },
                                       .onStopped = [&](int, const std::string& reason) { why = reason; }});
  lone->start();
  scheduler.runUntilIdle();
  EXPECT_EQ(why, "the host has shown no context menu");
  EXPECT_EQ(sent.size(), 3u);
}

}  // namespace
}  // namespace tavrel
