#include "platform/accessibility/linux/atspi_accessibility.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/accessibility_desktop.h"
#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using testing::AccessibilityDesktop;

TEST(AtspiKeyBindingTest, ShortcutsBecomeTheMenuModelsKeyAttributes) {
  struct Case {
    std::string binding;
    std::optional<AtspiShortcut> expected;
  };
  const std::vector<Case> cases = {
      {"<Primary>n", AtspiShortcut{"n", std::nullopt, 0}},
      {"<Control><Shift>w", AtspiShortcut{"w", std::nullopt, 0x01}},
      {"<Alt>f;<Alt>f:q;<Control>q", AtspiShortcut{"q", std::nullopt, 0}},
      {"F3", AtspiShortcut{"", 113, 0x08}},
      {"<Alt>Delete", AtspiShortcut{"", 10, 0x08 | 0x02}},
      {"<Super>plus", AtspiShortcut{"+", std::nullopt, 0x08 | 0x04}},
      {"<Alt>f;<Alt>f;", std::nullopt},
      {"", std::nullopt},
      {"<Control>", std::nullopt},
      {"<Control>NoSuchKeyName", std::nullopt},
      {"<Control", std::nullopt},
      {"<Primary>\xc3\xa9", AtspiShortcut{"\xc3\xa9", std::nullopt, 0}},
      // Not one well-formed scalar: a lead byte with a tail that is no continuation, an
      // overlong form, a surrogate.
      {"<Primary>\xc3" "A", std::nullopt},
      {"<Primary>\xc0\xaf", std::nullopt},
      {"<Primary>\xed\xa0\x80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAtspiKeyBinding(c.binding), c.expected) << c.binding;
}

// One desktop with its accessibility bus and the GTK test application for the suite; the
// application stops answering only in the last test.
class AtspiAccessibilityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_.start(); }
  static void TearDownTestSuite() { suite_.stop(); }

  void SetUp() override {
    if (suite_.skipReason()) TAVREL_MISSING_PART() << *suite_.skipReason();
    desktop_ = suite_.desktop();
    auto x11 = X11Desktop::open(desktop_->displayName());
    auto bus = AtspiBus::connect(desktop_->busAddress());
    ASSERT_TRUE(x11 && bus);
    ax_ = std::make_shared<AtspiAccessibility>(x11, bus);
    // The application joins the accessibility registry a moment after its window shows, and
    // the first test may ask before that.
    ASSERT_TRUE(testing::waitUntil(
        [&] {
          app_ = ax_->application(desktop_->appPid());
          return axElement(*ax_, app_, "AXMenuBar") != nullptr;
        },
        std::chrono::seconds(10)));
  }

  std::string role(const AXElement& e) { return axString(*ax_, e, "AXRole").value_or("?"); }
  std::string title(const AXElement& e) { return axString(*ax_, e, "AXTitle").value_or("?"); }
  // The items of the menu that `item` opens.
  std::vector<AXElement> itemsOf(const AXElement& item) {
    const auto menus = axChildren(*ax_, item, "AXChildren");
    EXPECT_EQ(menus.size(), 1u);
    if (menus.empty()) return {};
    EXPECT_EQ(role(menus[0]), "AXMenu");
    return axChildren(*ax_, menus[0], "AXChildren");
  }
  AXElement menuBarItem(const std::string& name) {
    for (const auto& item : axChildren(*ax_, axElement(*ax_, app_, "AXMenuBar"), "AXChildren")) {
      if (title(item) == name) return item;
    }
    return nullptr;
  }
  double number(const AXElement& e, const char* attribute) {
    auto value = ax_->copyAttribute(e, attribute);
    return value && std::holds_alternative<double>(*value) ? std::get<double>(*value) : -1;
  }

  static inline testing::SuiteAccessibilityDesktop suite_;
  AccessibilityDesktop* desktop_ = nullptr;
  std::shared_ptr<AtspiAccessibility> ax_;
  AXElement app_;
};

TEST_F(AtspiAccessibilityTest, MenuBarReadsAsBarItemsHoldingMenusOfItems) {
  const AXElement bar = axElement(*ax_, app_, "AXMenuBar");
  ASSERT_TRUE(bar);
  EXPECT_EQ(role(bar), "AXMenuBar");
  std::vector<std::string> tops;
  for (const auto& item : axChildren(*ax_, bar, "AXChildren")) {
    EXPECT_EQ(role(item), "AXMenuBarItem");
    tops.push_back(title(item));
  }
  // First the stand-in for a system menu, which holds nothing.
  EXPECT_EQ(tops, (std::vector<std::string>{"", "File", "Edit", "Window"}));
  EXPECT_TRUE(axChildren(*ax_, axChildren(*ax_, bar, "AXChildren").at(0), "AXChildren").empty());

  const auto file = itemsOf(menuBarItem("File"));
  ASSERT_EQ(file.size(), 5u);
  std::vector<std::string> titles;
  for (const auto& item : file) {
    EXPECT_EQ(role(item), "AXMenuItem");
    titles.push_back(title(item));
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"New Note", "Disabled Thing", "", "Open Recent", "Close All"}));
  EXPECT_EQ(axBool(*ax_, file[0], "AXEnabled"), true);
  EXPECT_EQ(axBool(*ax_, file[1], "AXEnabled"), false);
  EXPECT_EQ(axString(*ax_, file[0], "AXMenuItemCmdChar"), "n");
  EXPECT_EQ(number(file[0], "AXMenuItemCmdModifiers"), 0);
  EXPECT_EQ(number(file[4], "AXMenuItemCmdModifiers"), 0x01);
  // A submenu is an item holding a menu, and its items name that menu as their parent.
  const auto recent = itemsOf(file[3]);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(title(recent[1]), "Beta");
  const AXElement holder = axElement(*ax_, recent[1], "AXParent");
  EXPECT_EQ(role(holder), "AXMenu");
  EXPECT_EQ(role(axElement(*ax_, holder, "AXParent")), "AXMenuItem");

  const auto edit = itemsOf(menuBarItem("Edit"));
  ASSERT_EQ(edit.size(), 2u);
  EXPECT_EQ(axString(*ax_, edit[0], "AXMenuItemMarkChar"), "✓");
  EXPECT_EQ(number(edit[1], "AXMenuItemCmdGlyph"), 113);
  EXPECT_EQ(number(edit[1], "AXMenuItemCmdModifiers"), 0x08);
}

TEST_F(AtspiAccessibilityTest, PressingAnItemRunsItInTheApplication) {
  const auto file = itemsOf(menuBarItem("File"));
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(ax_->performAction(file[0], "AXPress"), AXError::success);
  EXPECT_TRUE(desktop_->awaitLine("pressed New Note"));
  // The menu side of a menu is no command.
  EXPECT_EQ(ax_->performAction(axChildren(*ax_, menuBarItem("File"), "AXChildren").at(0), "AXPress"),
            AXError::actionUnsupported);
}

TEST_F(AtspiAccessibilityTest, FocusedElementFollowsTheKeyboardFocus) {
  desktop_->command("focus entry");
  ASSERT_TRUE(desktop_->awaitLine("focused entry"));
  // The application announces the focus to the bus asynchronously: wait for the answer.
  AXElement focused;
  testing::waitUntil(
      [&] { return role(focused = axElement(*ax_, ax_->systemWide(), "AXFocusedUIElement")) == "AXTextField"; });
  EXPECT_EQ(role(focused), "AXTextField");
  EXPECT_EQ(axBool(*ax_, focused, "AXEditable"), true);
  EXPECT_EQ(ax_->processID(focused), desktop_->appPid());
  EXPECT_EQ(ax_->isAttributeSettable(focused, "AXValue"), true);

  desktop_->command("focus button");
  ASSERT_TRUE(desktop_->awaitLine("focused button"));
  testing::waitUntil([&] { return role(focused = axElement(*ax_, app_, "AXFocusedUIElement")) == "AXButton"; });
  EXPECT_EQ(role(focused), "AXButton");
  EXPECT_EQ(axBool(*ax_, focused, "AXEditable"), false);
}

TEST_F(AtspiAccessibilityTest, AnOpenPopUpMenuIsAmongTheApplicationsChildren) {
  const auto menus = [&] {
    std::vector<AXElement> out;
    for (const auto& child : axChildren(*ax_, app_, "AXChildren")) {
      if (role(child) == "AXMenu") out.push_back(child);
    }
    return out;
  };
  EXPECT_TRUE(menus().empty());
  desktop_->command("popup");
  ASSERT_TRUE(desktop_->awaitLine("context opened"));
  std::vector<AXElement> open;
  testing::waitUntil([&] { return !(open = menus()).empty(); });
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(role(axElement(*ax_, open[0], "AXParent")), "AXWindow");
  const auto items = axChildren(*ax_, open[0], "AXChildren");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(title(items[1]), "Open in New Tab");
  EXPECT_EQ(ax_->performAction(items[1], "AXPress"), AXError::success);
  EXPECT_TRUE(desktop_->awaitLine("pressed Open in New Tab"));
  EXPECT_TRUE(desktop_->awaitLine("context closed"));
}

TEST_F(AtspiAccessibilityTest, ElementAtAPointIsTheWidgetThere) {
  desktop_->command("focus entry");
  // An earlier test focused it too: wait for the focus itself, not for the line.
  AXElement entry;
  testing::waitUntil([&] { return role(entry = axElement(*ax_, app_, "AXFocusedUIElement")) == "AXTextField"; });
  ASSERT_EQ(role(entry), "AXTextField");
  const auto position = axPoint(*ax_, entry, "AXPosition");
  const auto size = axSize(*ax_, entry, "AXSize");
  ASSERT_TRUE(position && size);
  const auto hit = ax_->elementAtPosition(ax_->systemWide(), static_cast<float>(position->x + size->width / 2),
                                          static_cast<float>(position->y + size->height / 2));
  ASSERT_TRUE(hit);
  EXPECT_EQ(role(*hit), "AXTextField");
}

// Last: the application stops answering for a while.
TEST_F(AtspiAccessibilityTest, ZzHungApplicationIsGivenUpOnWithinItsDeadline) {
  const AXElement item = menuBarItem("File");
  ASSERT_TRUE(item);
  desktop_->command("hang 3");
  ASSERT_TRUE(desktop_->awaitLine("hanging"));
  ax_->setMessagingTimeout(item, 0.3);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(ax_->copyAttribute(item, "AXTitle").error(), AXError::cannotComplete);
  // Further calls to it fail at once instead of waiting again.
  EXPECT_EQ(ax_->copyAttribute(item, "AXChildren").error(), AXError::cannotComplete);
  EXPECT_EQ(ax_->performAction(item, "AXPress"), AXError::cannotComplete);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LT(waited, 1.5);
}

}  // namespace
}  // namespace tavrel
