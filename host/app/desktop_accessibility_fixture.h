#pragma once

// What the tests of the host's accessibility services against the GTK test application share,
// on X11 and on Wayland alike: the services run on virtual time while the application, a real
// one, answers on its own.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/manual_scheduler.h"
#include "core/protocol/tavrel_message.h"
#include "host/services/accessibility_context_menus.h"
#include "tests/support/accessibility_desktop.h"
#include "tests/support/pump.h"

namespace tavrel::testing {

class DesktopAccessibilityTest : public ::testing::Test {
 protected:
  // Advances virtual time in steps until `done` holds, while the application does its part.
  template <class F>
  bool runUntil(F&& done, double step) {
    return waitUntil(
        [&] {
          if (done()) return true;
          scheduler_.advance(step);
          return false;
        },
        std::chrono::seconds(10));
  }
  void onMain(const std::function<void()>& body) {
    scheduler_.post(body);
    scheduler_.runUntilIdle();
  }
  static std::vector<std::string> titles(const std::vector<HostMenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.isSeparator ? "---" : i.title);
    return out;
  }

  // The application opens its pop-up menu after the client's right click: the client is sent
  // it, presses an item the application carries out, and is told the menu closed.
  void expectAContextMenuMirroredPressedAndClosed(AccessibilityDesktop& desktop, std::shared_ptr<Workspace> workspace,
                                                  std::shared_ptr<Accessibility> ax) {
    HostContextMenuArm arm;
    auto menus = AccessibilityContextMenus::make({scheduler_, scheduler_, std::move(workspace), ax, arm});
    menus->send = [this](const TavrelMessage& message, HostClientID) { sent_.push_back(message); };
    onMain([&] { menus->setEnabled(true, client_); });
    desktop.command("popup");
    ASSERT_TRUE(desktop.awaitLine("context opened"));
    // The bus shows the menu some real time after the toolkit opened it; the click is stamped
    // once it does, so that its window of virtual time is not spent waiting for the bus.
    ASSERT_TRUE(waitUntil([&] { return AccessibilityContextMenus::openContextMenu(*ax, desktop.appPid()) != nullptr; },
                          std::chrono::seconds(20)));
    {
      const std::lock_guard lock(arm.lock);
      arm.peer = client_;
      arm.stampedAt = scheduler_.monotonicNow();
    }
    ASSERT_TRUE(runUntil([&] { return !sent_.empty(); }, 0.05));
    ASSERT_TRUE(sent_[0].is<msg::HostContextMenu>());
    // A copy: later messages move the vector's elements.
    const msg::HostContextMenu shown = *sent_[0].getIf<msg::HostContextMenu>();
    EXPECT_EQ(shown.menu.bundleID, "MenuTest");
    EXPECT_EQ(titles(shown.menu.items), (std::vector<std::string>{"Copy Link", "Open in New Tab"}));
    onMain([&] { menus->press(shown.menu.token, {1}, {"Open in New Tab"}, client_); });
    EXPECT_TRUE(desktop.awaitLine("pressed Open in New Tab"));
    ASSERT_TRUE(runUntil([&] { return sent_.size() >= 2; }, 0.05));
    const auto* closed = sent_[1].getIf<msg::ContextMenuClosed>();
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, (msg::ContextMenuClosed{shown.menu.token, ""}));
    onMain([&] {
      menus->stopAll();
      menus.reset();
    });
  }

  ManualScheduler scheduler_;
  const HostClientID client_{Uuid::random()};
  std::vector<TavrelMessage> sent_;
};

}  // namespace tavrel::testing
