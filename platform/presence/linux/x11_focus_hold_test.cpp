#include "platform/presence/linux/x11_focus_hold.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/missing_part.h"
#include "tests/support/x11_client_window.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using testing::X11ClientWindow;
using testing::XvfbServer;

// A private X server without a window manager; the test's own connection moves the focus and
// types, as a person would.
class X11FocusHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start();
    if (!server_) TAVREL_MISSING_PART() << "Xvfb is not available";
    person_ = XOpenDisplay(server_->displayName().c_str());
    ASSERT_NE(person_, nullptr);
    hold_ = X11FocusHold::open(server_->displayName());
    ASSERT_TRUE(hold_);
  }
  void TearDown() override {
    hold_.reset();
    if (person_) XCloseDisplay(person_);
  }

  void focus(std::uint64_t window) {
    XSetInputFocus(person_, window, RevertToPointerRoot, CurrentTime);
    XSync(person_, False);
  }
  std::uint64_t focusNow() {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(person_, &focus, &revert);
    return focus;
  }
  void typeKey() {
    const KeyCode code = XKeysymToKeycode(person_, 'a');
    XTestFakeKeyEvent(person_, code, True, CurrentTime);
    XTestFakeKeyEvent(person_, code, False, CurrentTime);
    XSync(person_, False);
  }

  std::optional<XvfbServer> server_;
  Display* person_ = nullptr;
  std::shared_ptr<X11FocusHold> hold_;
};

TEST_F(X11FocusHoldTest, ParkingTakesTheFocusKeepsTheKeysAndGivesItBack) {
  auto chat = X11ClientWindow::make(server_->displayName(), {.pid = 7101, .windowClass = "Chat"});
  ASSERT_TRUE(chat);
  focus(chat->id());
  EXPECT_EQ(hold_->focusedWindow(), (FocusedWindow{chat->id(), 7101, "Chat"}));

  ASSERT_TRUE(hold_->park());
  EXPECT_TRUE(hold_->isParked());
  EXPECT_EQ(focusNow(), hold_->parkingWindow());
  EXPECT_FALSE(hold_->takeKeyPress());
  typeKey();
  EXPECT_TRUE(hold_->takeKeyPress());
  EXPECT_FALSE(hold_->takeKeyPress());
  const auto idle = hold_->secondsSinceLastInput();
  ASSERT_TRUE(idle.has_value());
  EXPECT_LT(*idle, 5.0);

  EXPECT_TRUE(hold_->giveTo(chat->id()));
  EXPECT_EQ(focusNow(), chat->id());
  EXPECT_FALSE(hold_->isParked());
}

TEST_F(X11FocusHoldTest, AFocusTakenElsewhereOrAWindowGoneIsSeen) {
  auto chat = X11ClientWindow::make(server_->displayName(), {.pid = 7101, .windowClass = "Chat"});
  auto mail = X11ClientWindow::make(server_->displayName(), {.pid = 7102, .windowClass = "Mail", .x = 420});
  ASSERT_TRUE(chat && mail);
  focus(chat->id());
  ASSERT_TRUE(hold_->park());
  focus(mail->id());
  EXPECT_FALSE(hold_->isParked());
  EXPECT_EQ(hold_->focusedWindow()->name, "Mail");

  ASSERT_TRUE(hold_->park());
  const std::uint64_t gone = chat->id();
  chat.reset();
  EXPECT_FALSE(hold_->giveTo(gone));
  EXPECT_NE(focusNow(), gone);
  EXPECT_NE(focusNow(), hold_->parkingWindow());
}

TEST_F(X11FocusHoldTest, OnlyAShownWindowOfThisProgramCountsAsItsOwn) {
  auto other = X11ClientWindow::make(server_->displayName(), {.pid = 7103, .windowClass = "Other"});
  ASSERT_TRUE(other);
  EXPECT_FALSE(hold_->showsOwnWindow());
  ASSERT_TRUE(hold_->park());
  EXPECT_FALSE(hold_->showsOwnWindow()) << "the parking window is not one";
  auto settings = X11ClientWindow::make(server_->displayName(),
                                        {.pid = static_cast<std::int32_t>(::getpid()), .windowClass = "Tavrel"});
  ASSERT_TRUE(settings);
  EXPECT_TRUE(hold_->showsOwnWindow());
  EXPECT_EQ(hold_->ownProcessID(), static_cast<std::int32_t>(::getpid()));
}

}  // namespace
}  // namespace tavrel
