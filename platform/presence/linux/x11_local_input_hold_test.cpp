#include "platform/presence/linux/x11_local_input_hold.h"

#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <tuple>
#include <vector>

#include "base/manual_scheduler.h"
#include "platform/input/linux/x11_event_poster.h"
#include "platform/keys/linux/x11_key_monitors.h"
#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x11_test_window.h"
#include "tests/support/x11_visitor_input.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using testing::X11TestWindow;
using testing::X11VisitorInput;
using testing::XvfbServer;

// Every device with its use and attachment: what "as they were" means.
using Hierarchy = std::vector<std::tuple<int, std::string, int, int>>;

Hierarchy hierarchy(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.c_str());
  Hierarchy out;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    out.emplace_back(devices[i].deviceid, devices[i].name, devices[i].use, devices[i].attachment);
  }
  XIFreeDeviceInfo(devices);
  XCloseDisplay(display);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<int> useOf(const Hierarchy& devices, const std::string& name) {
  for (const auto& [id, device, use, attachment] : devices) {
    if (device == name) return use;
  }
  return std::nullopt;
}

bool pressed(const std::vector<X11TestWindow::Event>& events, unsigned long keysym) {
  return std::any_of(events.begin(), events.end(), [&](const auto& event) {
    return event.kind == X11TestWindow::Kind::keyPress && event.keysym == keysym;
  });
}

bool clicked(const std::vector<X11TestWindow::Event>& events, int source) {
  return std::any_of(events.begin(), events.end(), [&](const auto& event) {
    return event.kind == X11TestWindow::Kind::buttonPress && event.sourceDevice == source;
  });
}

// One X server for the suite; every test gives the devices back as it found them.
class X11LocalInputHoldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = XvfbServer::start(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) TAVREL_MISSING_PART() << "Xvfb is not installed";
    visitor_ = X11VisitorInput::add(server_->displayName());
    ASSERT_TRUE(visitor_);
    before_ = hierarchy(server_->displayName());
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(hierarchy(server_->displayName()), before_);
    }
  }

  std::shared_ptr<X11LocalInputHold> hold(X11LocalInputHold::Method method = X11LocalInputHold::Method::grab) {
    return X11LocalInputHold::open({server_->displayName(), guard_.path() / "state" / "held-devices.json", method});
  }

  static inline std::optional<XvfbServer> server_;
  testing::TempDir guard_;
  std::unique_ptr<X11VisitorInput> visitor_;
  Hierarchy before_;
};

TEST_F(X11LocalInputHoldTest, OnlyTheHostsInjectionAndTheChordGetThroughWhileEngaged) {
  auto window = X11TestWindow::make(server_->displayName());
  ASSERT_TRUE(window);
  X11EventPoster poster(server_->displayName());
  ManualScheduler main;
  auto keys = X11KeyMonitors::open(server_->displayName().c_str());
  ASSERT_TRUE(keys);
  int escapes = 0;
  ASSERT_TRUE(keys->addGlobalMonitor({key_modifier::shift | key_modifier::option | key_modifier::command, "c"}, main,
                                     [&](const KeyDown&) { ++escapes; }));

  // Unheld, the visitor's key (a) and click reach the window. Keycodes are the server's
  // default map: 38 a, 39 s, 40 d, 41 f.
  visitor_->moveTo(200, 200);
  visitor_->key(38, true);
  visitor_->key(38, false);
  visitor_->click(1);
  visitor_->sync();
  window->waitFor([&](const auto& events) { return pressed(events, XK_a) && clicked(events, visitor_->pointerDevice()); });

  auto lock = hold();
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->engage());
  EXPECT_TRUE(lock->isEngaged());
  EXPECT_TRUE(lock->engage()) << "engaging again does nothing";
  const auto held = hierarchy(server_->displayName());
  EXPECT_EQ(useOf(held, "Virtual core XTEST keyboard"), XISlaveKeyboard) << "the host's own devices stay attached";
  EXPECT_EQ(useOf(held, "Virtual core XTEST pointer"), XISlavePointer);
  EXPECT_EQ(useOf(held, "Visitor XTEST keyboard"), XIFloatingSlave);
  EXPECT_EQ(useOf(held, "Xvfb keyboard"), XIFloatingSlave);
  EXPECT_EQ(useOf(held, "Xvfb mouse"), XIFloatingSlave);

  // The visitor's key (s) and click go nowhere; the host's key (d) and the chord typed on the
  // visitor's keyboard arrive. The host's d comes last, so once it is there the visitor's s
  // would have been too.
  visitor_->key(39, true);
  visitor_->key(39, false);
  visitor_->click(3);
  visitor_->chord({XK_Super_L, XK_Shift_L, XK_Alt_L}, XK_c);
  visitor_->sync();
  ASSERT_TRUE(testing::pumpUntil(main, [&] { return escapes == 1; })) << "the escape chord reaches its monitor";
  ASSERT_TRUE(poster.post(KeyEvent{.keyCode = 2, .down = true}));
  ASSERT_TRUE(poster.post(KeyEvent{.keyCode = 2, .down = false}));
  ASSERT_TRUE(poster.sync());
  const auto events = window->waitFor([](const auto& events) { return pressed(events, XK_d); });
  EXPECT_TRUE(pressed(events, XK_d));
  EXPECT_FALSE(pressed(events, XK_s));
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [&](const auto& event) {
                            return event.kind == X11TestWindow::Kind::buttonPress &&
                                   event.sourceDevice == visitor_->pointerDevice();
                          }),
            1)
      << "only the click made before the hold";

  // Released: everything is back as it was and the visitor's keys arrive again.
  lock->release();
  EXPECT_FALSE(lock->isEngaged());
  EXPECT_EQ(hierarchy(server_->displayName()), before_);
  EXPECT_FALSE(std::filesystem::exists(guard_.path() / "state" / "held-devices.json"));
  visitor_->key(41, true);
  visitor_->key(41, false);
  visitor_->sync();
  EXPECT_TRUE(pressed(window->waitFor([](const auto& events) { return pressed(events, XK_f); }), XK_f));
}

TEST_F(X11LocalInputHoldTest, DevicesComeBackAfterTheHolderIsKilled) {
  // grab: the server gives the devices back as the holder's connection ends; detach: they stay
  // floating until the next start gives them back from the guard file.
  for (const auto method : {X11LocalInputHold::Method::grab, X11LocalInputHold::Method::detach}) {
    SCOPED_TRACE(method == X11LocalInputHold::Method::grab ? "grab" : "detach");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto lock = hold(method);
      const char ok = lock && lock->engage() ? 1 : 0;
      [[maybe_unused]] const auto written = ::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(useOf(hierarchy(server_->displayName()), "Xvfb keyboard"), XIFloatingSlave);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    const auto afterKill = hierarchy(server_->displayName());
    auto second = hold(method);
    const int given = second->giveBackLeftBehind();
    if (method == X11LocalInputHold::Method::grab) {
      EXPECT_EQ(afterKill, before_);
      EXPECT_EQ(given, 0);
    } else {
      EXPECT_EQ(useOf(afterKill, "Xvfb keyboard"), XIFloatingSlave);
      EXPECT_EQ(given, 2) << "the Xvfb keyboard and mouse";
    }
    EXPECT_EQ(hierarchy(server_->displayName()), before_);
    EXPECT_FALSE(std::filesystem::exists(guard_.path() / "state" / "held-devices.json"));
    EXPECT_EQ(second->giveBackLeftBehind(), 0) << "nothing is left to give back twice";
  }
}

TEST_F(X11LocalInputHoldTest, ASecondStartLeavesARunningHoldersDevicesAlone) {
  auto first = hold(X11LocalInputHold::Method::detach);
  ASSERT_TRUE(first->engage());
  const auto held = hierarchy(server_->displayName());
  EXPECT_EQ(hold()->giveBackLeftBehind(), 0);
  EXPECT_EQ(hierarchy(server_->displayName()), held);
  first->release();
}

}  // namespace
}  // namespace tavrel
