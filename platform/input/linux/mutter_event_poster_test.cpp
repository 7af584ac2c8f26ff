#include "platform/input/linux/mutter_event_poster.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/sim/sim_display_registry.h"
#include "tests/support/private_mutter.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wayland_paint_app.h"
#include "tests/support/wayland_seat_priming.h"

namespace tavrel {
namespace {

using testing::PrivateMutter;
using testing::SuiteMutter;
using testing::TempDir;
using testing::WaylandPaintApp;

// mutter's one virtual monitor, as the global space has it.
DisplayRecord metaZero(DisplayRect frame = {0, 0, 1920, 1080}) {
  return SimDisplayRegistry::makeRecord(1, "Meta-0", frame);
}

MouseEvent mouse(MouseEventType type, InputPoint at, std::optional<std::int64_t> button = std::nullopt) {
  MouseEvent event;
  event.type = type;
  event.location = at;
  event.buttonNumber = button;
  return event;
}

KeyEvent keyCode(std::uint16_t code, bool down) {
  KeyEvent event;
  event.keyCode = code;
  event.down = down;
  return event;
}

std::string describePost(const std::expected<void, InputPostError>& posted) {
  return posted ? "posted" : describe(posted.error());
}

// One mutter and one paint window for the suite; each test reads the lines after the ones
// before it.
class MutterEventPosterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_.start();
    if (!suite_.mutter()) return;
    auto app = WaylandPaintApp::start(*suite_.mutter(), suite_.folder() / "paint");
    if (!app) {
      appFailure_ = app.error();
      return;
    }
    app_ = std::make_unique<WaylandPaintApp>(std::move(*app));
    poster_ = MutterEventPoster::open(displays_, suite_.mutter()->busAddress());
    if (poster_ && !testing::primeWaylandSeat(*poster_, *app_, testing::SeatPriming::pointerAndKeyboard, {10, 10})) {
      appFailure_ = "the window never heard the session's pointer and keyboard";
    } else if (poster_ && !windowSettled()) {
      appFailure_ = "the window never reported a motion where it was sent";
    }
  }
  // The tests read the window's places as the monitor's. A window just shown may still be
  // settling into its place as it first hears the pointer (a motion to 300,200 was reported at
  // 299,199, the click with it, and only the next motion at 300,200): motions go until one is
  // reported where it was sent.
  static bool windowSettled() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::size_t from = app_->lines().size();
      const InputPoint at{20.0 + attempt, 20};
      if (!poster_->post(mouse(MouseEventType::moved, at))) return false;
      const std::string line = "motion " + std::to_string(static_cast<int>(at.x)) + " 20";
      if (app_->awaitLine(line, from, 0.5)) return true;
    }
    return false;
  }
  static void TearDownTestSuite() {
    poster_.reset();
    app_.reset();
    suite_.stop();
  }

  void SetUp() override {
    TAVREL_REQUIRE_SUITE_MUTTER(suite_);
    ASSERT_TRUE(poster_) << "the remote-desktop interface did not answer";
    ASSERT_TRUE(app_ && appFailure_.empty()) << appFailure_;
    displays_.setDisplays({metaZero()});
    from_ = app_->lines().size();
  }

  void post(const InputEvent& event) {
    auto posted = poster_->post(event);
    ASSERT_TRUE(posted) << describePost(posted) << "\nmutter's log ends:\n" << suite_.mutter()->logTail();
  }

  // The line at or after the test's start that begins with `prefix`, all lines when none came.
  std::optional<std::string> awaitPrefix(const std::string& prefix) {
    auto line = app_->awaitPrefix(prefix, from_);
    if (!line) ADD_FAILURE() << "no \"" << prefix << "\" line; the window printed:\n" << printed();
    return line;
  }
  std::string printed() const {
    std::string text;
    for (const auto& line : app_->lines()) text += line + "\n";
    return text + app_->errors();
  }
  // The characters of the "text C" lines since the test's start.
  std::string typed() const {
    std::string text;
    auto lines = app_->lines();
    for (std::size_t i = from_; i < lines.size(); ++i) {
      if (lines[i].starts_with("text ")) text += lines[i].substr(5);
    }
    return text;
  }

  static inline SuiteMutter suite_;
  static inline SimDisplayRegistry displays_{{metaZero()}};
  static inline std::unique_ptr<WaylandPaintApp> app_;
  static inline std::string appFailure_;
  static inline std::unique_ptr<MutterEventPoster> poster_;
  std::size_t from_ = 0;
};

TEST_F(MutterEventPosterTest, TheSourceIsTaggedWithoutDevicesAndMadeOnce) {
  auto first = poster_->source();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->sourceDeviceIds.empty());
  EXPECT_EQ(poster_->source(), first);
  EXPECT_TRUE(poster_->sync());
}

struct ClickCase {
  const char* name;
  MouseEventType down;
  MouseEventType up;
  std::optional<std::int64_t> buttonNumber;
  InputPoint at;
  const char* pressLine;
  const char* releaseLine;
};

TEST_F(MutterEventPosterTest, AClickArrivesAtThePointWithItsButton) {
  const ClickCase cases[] = {
      {"left", MouseEventType::leftDown, MouseEventType::leftUp, std::nullopt, {300, 200}, "button 1 300 200",
       "release 1 300 200"},
      {"right", MouseEventType::rightDown, MouseEventType::rightUp, std::nullopt, {1000, 700}, "button 3 1000 700",
       "release 3 1000 700"},
      {"middle", MouseEventType::otherDown, MouseEventType::otherUp, 2, {1500, 90}, "button 2 1500 90",
       "release 2 1500 90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    from_ = app_->lines().size();
    post(mouse(MouseEventType::moved, c.at));
    post(mouse(c.down, c.at, c.buttonNumber));
    post(mouse(c.up, c.at, c.buttonNumber));
    EXPECT_TRUE(app_->awaitLine(c.pressLine, from_)) << printed();
    EXPECT_TRUE(app_->awaitLine(c.releaseLine, from_)) << printed();
    EXPECT_EQ(poster_->cursorLocation(), c.at);
  }
}

TEST_F(MutterEventPosterTest, TypedKeysAndTextArriveAsTheSameText) {
  struct TypingCase {
    const char* name;
    std::vector<InputEvent> events;
    std::string text;
  };
  KeyEvent unicode;
  unicode.down = true;
  unicode.unicode = u"Tavrel 42 Go";
  KeyEvent unicodeUp = unicode;
  unicodeUp.down = false;
  // Wire key codes: Shift 56, H 4, I 34, Space 49, 4 21, 2 19.
  const TypingCase cases[] = {
      {"key codes with Shift for the capital",
       {keyCode(56, true), keyCode(4, true), keyCode(4, false), keyCode(56, false), keyCode(34, true),
        keyCode(34, false), keyCode(49, true), keyCode(49, false), keyCode(21, true), keyCode(21, false),
        keyCode(19, true), keyCode(19, false)},
       "Hi 42"},
      {"text", {unicode, unicodeUp}, "Tavrel 42 Go"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    from_ = app_->lines().size();
    for (const auto& event : c.events) post(event);
    ASSERT_TRUE(poster_->sync());
    const bool complete = testing::waitUntil([&] { return typed().size() >= c.text.size(); }, std::chrono::seconds(10));
    EXPECT_TRUE(complete) << printed();
    EXPECT_EQ(typed(), c.text);
  }
}

TEST_F(MutterEventPosterTest, AKeyWithoutACounterpartIsRejected) {
  auto posted = poster_->post(keyCode(63, true));  // Function has no key here
  ASSERT_FALSE(posted.has_value());
  EXPECT_EQ(posted.error(), InputPostError::rejected);
}

TEST_F(MutterEventPosterTest, ScrollingArrivesWithTheSignOfItsDirection) {
  struct ScrollCase {
    const char* name;
    std::int32_t wheel1;  // positive scrolls up
    std::int32_t wheel2;  // positive scrolls left
    bool continuous;
    int dxSign;  // as the window sees it: down and right are positive
    int dySign;
  };
  const ScrollCase cases[] = {
      {"wheel up", MutterEventPoster::pixelsPerWheelStep, 0, false, 0, -1},
      {"wheel down", -MutterEventPoster::pixelsPerWheelStep, 0, false, 0, 1},
      {"wheel left", 0, MutterEventPoster::pixelsPerWheelStep, false, -1, 0},
      {"trackpad up", 30, 0, true, 0, -1},
      {"trackpad down and right", -30, -30, true, 1, 1},
  };
  const InputPoint at{960, 540};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    from_ = app_->lines().size();
    ScrollEvent scroll;
    scroll.wheel1 = c.wheel1;
    scroll.wheel2 = c.wheel2;
    scroll.location = at;
    scroll.continuous = c.continuous;
    scroll.scrollPhase = c.continuous ? 1 : 0;
    post(scroll);
    if (c.continuous) {
      ScrollEvent end;
      end.location = at;
      end.continuous = true;
      end.scrollPhase = 4;
      post(end);
    }
    auto line = awaitPrefix("scroll ");
    if (!line) continue;
    double dx = 0, dy = 0;
    ASSERT_EQ(std::sscanf(line->c_str(), "scroll %lf %lf", &dx, &dy), 2) << *line;
    auto sign = [](double value) { return (value > 0) - (value < 0); };
    EXPECT_EQ(sign(dx), c.dxSign) << *line;
    EXPECT_EQ(sign(dy), c.dySign) << *line;
  }
}

TEST_F(MutterEventPosterTest, MotionBeyondTheDisplayIsClampedIntoIt) {
  struct MotionCase {
    InputPoint to;
    InputPoint arrives;
    const char* line;
  };
  const MotionCase cases[] = {
      {{5000, 300}, {1919, 300}, "motion 1919 300"},
      {{-50, -70}, {0, 0}, "motion 0 0"},
      {{800, 4000}, {800, 1079}, "motion 800 1079"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    from_ = app_->lines().size();
    post(mouse(MouseEventType::moved, c.to));
    EXPECT_TRUE(app_->awaitLine(c.line, from_)) << printed();
    EXPECT_EQ(poster_->cursorLocation(), c.arrives);
  }
}

TEST_F(MutterEventPosterTest, StreamsFollowTheDisplaysWhenTheyMove) {
  // The same monitor placed elsewhere in the global space: the poster makes its stream again.
  displays_.setDisplays({metaZero({1000, 500, 1920, 1080})});
  post(mouse(MouseEventType::leftDown, {1400, 800}));
  post(mouse(MouseEventType::leftUp, {1400, 800}));
  EXPECT_TRUE(app_->awaitLine("button 1 400 300", from_)) << printed();
  EXPECT_EQ(poster_->cursorLocation(), (InputPoint{1400, 800}));
}

TEST_F(MutterEventPosterTest, PointerEventsOnADisplayMutterDoesNotKnowAreRejected) {
  // No stream can be made for it; the keyboard still works.
  displays_.setDisplays({SimDisplayRegistry::makeRecord(7, "Nowhere-9", {0, 0, 1920, 1080})});
  auto posted = poster_->post(mouse(MouseEventType::leftDown, {100, 100}));
  ASSERT_FALSE(posted.has_value());
  EXPECT_EQ(posted.error(), InputPostError::rejected);
  post(keyCode(0, true));
  post(keyCode(0, false));
  EXPECT_TRUE(app_->awaitLine("text a", from_)) << printed();

  // Once the display is one mutter knows, the running session gets a stream for it.
  displays_.setDisplays({metaZero()});
  post(mouse(MouseEventType::leftDown, {640, 360}));
  post(mouse(MouseEventType::leftUp, {640, 360}));
  EXPECT_TRUE(app_->awaitLine("button 1 640 360", from_)) << printed();
}

TEST(MutterEventPoster, OpensOnlyWhereTheRemoteDesktopAnswers) {
  TempDir folder;
  auto bus = testing::PrivateSessionBus::start(folder.path());
  ASSERT_TRUE(bus.has_value()) << bus.error();
  SimDisplayRegistry displays({metaZero()});
  EXPECT_EQ(MutterEventPoster::open(displays, bus->address()), nullptr);
}

TEST(MutterEventPoster, WithMutterGonePostingAnswersAnErrorAtOnce) {
  TempDir folder;
  auto started = PrivateMutter::start(folder.path());
  if (!started) {
    TAVREL_MISSING_PART() << started.error();
  }
  auto mutter = std::make_unique<PrivateMutter>(std::move(*started));
  SimDisplayRegistry displays({metaZero()});
  auto poster = MutterEventPoster::open(displays, mutter->busAddress());
  ASSERT_NE(poster, nullptr);
  ASSERT_TRUE(poster->post(mouse(MouseEventType::moved, {10, 10})).has_value()) << mutter->logTail();

  // mutter ends; the bus stays.
  ASSERT_TRUE(mutter->crash());

  const auto bound = std::chrono::seconds(5);  // well short of a hang, well over a bus call
  auto before = std::chrono::steady_clock::now();
  auto posted = poster->post(mouse(MouseEventType::moved, {20, 20}));
  EXPECT_LT(std::chrono::steady_clock::now() - before, bound);
  ASSERT_FALSE(posted.has_value());
  EXPECT_EQ(posted.error(), InputPostError::sourceUnavailable);
  EXPECT_FALSE(poster->source().has_value());
  EXPECT_FALSE(poster->sync());
  // Where the pointer was last sent stays the answer.
  EXPECT_EQ(poster->cursorLocation(), (InputPoint{10, 10}));

  // The bus goes too.
  mutter.reset();
  before = std::chrono::steady_clock::now();
  posted = poster->post(keyCode(0, true));
  EXPECT_LT(std::chrono::steady_clock::now() - before, bound);
  ASSERT_FALSE(posted.has_value());
  EXPECT_EQ(posted.error(), InputPostError::sourceUnavailable);
}


// A headless mutter's seat gets its pointer with the remote-desktop session, and that pointer
// is over no window until mutter has handled a motion of it: a press that came with the first
// motion went nowhere while its release arrived. A new session gives the pointer its window
// at once (the window hears it enter), so a viewer's first click, however soon, is whole.
TEST(MutterEventPoster, ANewSessionsPointerIsOverItsWindowBeforeTheFirstClick) {
  TempDir folder;
  auto started = PrivateMutter::start(folder.path());
  if (!started) {
    TAVREL_MISSING_PART() << started.error();
  }
  auto mutter = std::make_unique<PrivateMutter>(std::move(*started));
  auto app = WaylandPaintApp::start(*mutter, folder.path() / "paint");
  ASSERT_TRUE(app) << app.error();
  auto printed = [&] {
    std::string text;
    for (const auto& line : app->lines()) text += line + "\n";
    return text + app->errors();
  };
  SimDisplayRegistry displays({metaZero()});
  auto poster = MutterEventPoster::open(displays, mutter->busAddress());
  ASSERT_NE(poster, nullptr);
  ASSERT_TRUE(poster->source().has_value()) << mutter->logTail();
  EXPECT_TRUE(app->awaitPrefix("motion ", 0, 30.0)) << "the pointer never entered the window\n" << printed();

  const std::size_t from = app->lines().size();
  for (auto type : {MouseEventType::moved, MouseEventType::leftDown, MouseEventType::leftUp}) {
    auto posted = poster->post(mouse(type, {640, 400}));
    ASSERT_TRUE(posted) << describePost(posted);
  }
  EXPECT_TRUE(app->awaitPrefix("release 1 ", from, 30.0)) << printed();
  EXPECT_TRUE(app->awaitPrefix("button 1 ", from, 1.0)) << "the press was lost\n" << printed();
}

// Sees the Closed signals of remote-desktop sessions on the bus at `address`.
class SessionClosedWatch {
 public:
  explicit SessionClosedWatch(const std::string& address) {
    if (sd_bus_new(&bus_) < 0) return;
    if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0 ||
        sd_bus_match_signal(bus_, nullptr, nullptr, nullptr, "org.gnome.Mutter.RemoteDesktop.Session", "Closed",
                            &SessionClosedWatch::onClosed, this) < 0) {
      bus_ = sd_bus_flush_close_unref(bus_);
    }
  }
  ~SessionClosedWatch() { sd_bus_flush_close_unref(bus_); }
  bool awaitClosed() {
    return bus_ && testing::waitUntil([&] {
             while (sd_bus_process(bus_, nullptr) > 0) {
             }
             return closed_;
           });
  }

 private:
  static int onClosed(sd_bus_message*, void* watch, sd_bus_error*) {
    static_cast<SessionClosedWatch*>(watch)->closed_ = true;
    return 0;
  }
  sd_bus* bus_ = nullptr;
  bool closed_ = false;
};

// Leaves only `connector` on, through DisplayConfig; false when mutter refused.
bool keepOnlyMonitor(const std::string& address, const char* connector, const char* mode) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return false;
  std::uint32_t serial = 0;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  bool applied = false;
  if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
      sd_bus_call_method(bus, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                         "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr, &reply, "") >= 0 &&
      sd_bus_message_read(reply, "u", &serial) >= 0) {
    sd_bus_message_unref(reply);
    reply = nullptr;
    // Temporary (1): one logical monitor at 0,0, scale 1, not rotated, primary.
    applied = sd_bus_call_method(bus, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                                 "org.gnome.Mutter.DisplayConfig", "ApplyMonitorsConfig", &error, &reply,
                                 "uua(iiduba(ssa{sv}))a{sv}", serial, 1u, 1, 0, 0, 1.0, 0u, 1, 1, connector, mode, 0,
                                 0) >= 0;
    if (!applied) ADD_FAILURE() << "ApplyMonitorsConfig: " << (error.message ? error.message : "no answer");
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return applied;
}

TEST(MutterEventPoster, ASessionMutterClosedIsMadeAgainByTheNextPost) {
  TempDir folder;
  auto started = PrivateMutter::start(folder.path(), {{1920, 1080}, {1280, 720}});
  if (!started) {
    TAVREL_MISSING_PART() << started.error();
  }
  auto mutter = std::make_unique<PrivateMutter>(std::move(*started));
  SimDisplayRegistry displays({metaZero(), SimDisplayRegistry::makeRecord(2, "Meta-1", {1920, 0, 1280, 720})});
  auto poster = MutterEventPoster::open(displays, mutter->busAddress());
  ASSERT_NE(poster, nullptr);
  ASSERT_TRUE(poster->post(mouse(MouseEventType::moved, {2000, 100})).has_value()) << mutter->logTail();

  // A monitor with a stream of the session goes: mutter closes the session.
  SessionClosedWatch watch(mutter->busAddress());
  ASSERT_TRUE(keepOnlyMonitor(mutter->busAddress(), "Meta-1", "1280x720@60.000")) << mutter->logTail();
  ASSERT_TRUE(watch.awaitClosed()) << mutter->logTail();
  displays.setDisplays({SimDisplayRegistry::makeRecord(2, "Meta-1", {0, 0, 1280, 720})});

  auto posted = poster->post(mouse(MouseEventType::moved, {100, 100}));
  EXPECT_TRUE(posted.has_value()) << describePost(posted) << "\n" << mutter->logTail();
  EXPECT_EQ(poster->cursorLocation(), (InputPoint{100, 100}));
}

}  // namespace
}  // namespace tavrel
