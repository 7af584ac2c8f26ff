#include "platform/keys/linux/x11_key_monitors.h"

#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/manual_scheduler.h"
#include "platform/x11/x11_errors.h"
#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using testing::XvfbServer;

constexpr std::uint32_t kEscapeModifiers = key_modifier::command | key_modifier::option | key_modifier::shift;
const KeyChord kEscape{kEscapeModifiers, "c"};
const KeyChord kOther{kEscapeModifiers, "x"};

// A second client of the server that types through XTEST, as a person at the keyboard would.
class Typist {
 public:
  explicit Typist(const std::string& displayName) : display_(openX11Display(displayName.c_str())) {}
  ~Typist() {
    if (display_) XCloseDisplay(display_);
  }
  bool connected() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  // Holds the modifiers, taps the key, lets go in reverse order.
  void chord(const std::vector<KeySym>& modifiers, KeySym key) {
    for (KeySym m : modifiers) press(m, true);
    press(key, true);
    press(key, false);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) press(*it, false);
    XSync(display_, False);
  }
  void tap(KeySym key) {
    press(key, true);
    press(key, false);
    XSync(display_, False);
  }

 private:
  void press(KeySym sym, bool down) { XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down, CurrentTime); }
  Display* display_;
};

const std::vector<KeySym> kSuperShiftAlt = {XK_Super_L, XK_Shift_L, XK_Alt_L};

class X11KeyMonitorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start();
    if (!server_) TAVREL_MISSING_PART() << "Xvfb is not installed";
    monitors_ = X11KeyMonitors::open(server_->displayName().c_str());
    ASSERT_TRUE(monitors_);
    typist_.emplace(server_->displayName());
    ASSERT_TRUE(typist_->connected());
  }

  KeyMonitors::Token watch(const KeyChord& chord, std::vector<KeyDown>& seen) {
    auto token = monitors_->addGlobalMonitor(chord, scheduler_, [&seen](const KeyDown& key) { seen.push_back(key); });
    EXPECT_TRUE(token);
    return token.value_or(0);
  }

  ManualScheduler scheduler_;
  std::optional<XvfbServer> server_;
  std::shared_ptr<X11KeyMonitors> monitors_;
  std::optional<Typist> typist_;
};

TEST_F(X11KeyMonitorsTest, TheChordReachesTheMonitorWhateverTheLockKeysAndNoOtherChordDoes) {
  std::vector<KeyDown> seen;
  watch(kEscape, seen);

  typist_->chord(kSuperShiftAlt, XK_c);
  ASSERT_TRUE(testing::pumpUntil(scheduler_, [&] { return seen.size() == 1; }));
  EXPECT_EQ(seen[0], (KeyDown{kEscapeModifiers, "c"}));

  // With Caps Lock lit the chord is still seen, its flag reported; Control added is another
  // chord and is not.
  typist_->tap(XK_Caps_Lock);
  typist_->chord({XK_Super_L, XK_Control_L, XK_Shift_L, XK_Alt_L}, XK_c);
  typist_->chord(kSuperShiftAlt, XK_c);
  ASSERT_TRUE(testing::pumpUntil(scheduler_, [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[1], (KeyDown{kEscapeModifiers | key_modifier::capsLock, "c"}));
  typist_->tap(XK_Caps_Lock);

  // Another chord's monitor sees its own press after the Control one: the Control press
  // never reached the first monitor.
  std::vector<KeyDown> other;
  watch(kOther, other);
  typist_->chord(kSuperShiftAlt, XK_x);
  ASSERT_TRUE(testing::pumpUntil(scheduler_, [&] { return other.size() == 1; }));
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(X11KeyMonitorsTest, ARemovedMonitorHearsNothingMoreAndGivesTheChordBack) {
  std::vector<KeyDown> seen;
  std::vector<KeyDown> other;
  const auto token = watch(kEscape, seen);
  watch(kOther, other);
  monitors_->removeMonitor(token);

  typist_->chord(kSuperShiftAlt, XK_c);
  typist_->chord(kSuperShiftAlt, XK_x);
  // The later press arrived, so the earlier one was not held back for the removed monitor.
  ASSERT_TRUE(testing::pumpUntil(scheduler_, [&] { return other.size() == 1; }));
  EXPECT_TRUE(seen.empty());

  // The grab is gone: another program may take the chord now.
  Display* rival = typist_->display();
  takeX11Error();
  XGrabKey(rival, XKeysymToKeycode(rival, XK_c), ShiftMask | Mod1Mask | Mod4Mask, DefaultRootWindow(rival), False,
           GrabModeAsync, GrabModeAsync);
  XSync(rival, False);
  EXPECT_EQ(takeX11Error(), 0);
}

// What the windows tell a person to press is what the grab hears: each chord's text, read key
// by key and typed, reaches its monitor.
TEST_F(X11KeyMonitorsTest, TheKeysAChordsTextNamesReachItsMonitor) {
  const std::map<std::string, KeySym> keys = {{"Super", XK_Super_L}, {"Ctrl", XK_Control_L}, {"Alt", XK_Alt_L},
                                              {"Shift", XK_Shift_L}, {"C", XK_c},         {"X", XK_x}};
  const KeyChord chords[] = {kEscape, {key_modifier::control | key_modifier::shift, "x"}};
  std::vector<KeyDown> seen[2];
  for (int i = 0; i < 2; ++i) watch(chords[i], seen[i]);
  for (int i = 0; i < 2; ++i) {
    std::vector<KeySym> named;
    std::istringstream parts(chordText(chords[i]));
    for (std::string part; std::getline(parts, part, '+');) {
      ASSERT_TRUE(keys.contains(part)) << chordText(chords[i]);
      named.push_back(keys.at(part));
    }
    const KeySym key = named.back();
    named.pop_back();
    typist_->chord(named, key);
    ASSERT_TRUE(testing::pumpUntil(scheduler_, [&] { return seen[i].size() == 1; })) << chordText(chords[i]);
  }
  EXPECT_EQ(chordText(kEscape), "Super+Alt+Shift+C");
}

TEST_F(X11KeyMonitorsTest, AChordAnotherProgramHoldsIsRefused) {
  Display* rival = typist_->display();
  XGrabKey(rival, XKeysymToKeycode(rival, XK_c), ShiftMask | Mod1Mask | Mod4Mask, DefaultRootWindow(rival), False,
           GrabModeAsync, GrabModeAsync);
  XSync(rival, False);

  EXPECT_FALSE(monitors_->addGlobalMonitor(kEscape, scheduler_, [](const KeyDown&) {}));
  // Nothing of the refused chord stays grabbed: another chord on the same key still works.
  std::vector<KeyDown> seen;
  watch({key_modifier::command | key_modifier::option, "c"}, seen);
  typist_->chord({XK_Super_L, XK_Alt_L}, XK_c);
  ASSERT_TRUE(testing::pumpUntil(scheduler_, [&] { return seen.size() == 1; }));
}

}  // namespace
}  // namespace tavrel
