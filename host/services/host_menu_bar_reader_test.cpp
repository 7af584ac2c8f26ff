#include "host/services/host_menu_bar_reader.h"

#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "platform/accessibility/sim/sim_accessibility.h"

namespace tavrel {
namespace {

constexpr ProcessID kMenuApp = 700;
using ReaderOutcome = HostMenuBarReader::PressOutcome;

// A clock that moves on by `step` each time it is read, so that a reading meets its deadline
// after a known number of looks.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(double step) : step_(step) {}
  double wallNow() const override { return now_; }
  double monotonicNow() const override { return now_ += step_; }
  double continuousNow() const override { return now_; }

 private:
  double step_;
  mutable double now_ = 100;
};

// An application with a menu bar that tests fill; the bar's first item is the system menu.
class MenuFixture : public ::testing::Test {
 protected:
  MenuFixture() {
    app = ax.makeElement(kMenuApp, "AXApplication");
    ax.setApplication(kMenuApp, app);
    bar = ax.makeElement(kMenuApp, "AXMenuBar");
    ax.setValue(app, "AXMenuBar", bar);
    topMenu("Apple");
  }

  // A menu-bar item holding a menu; returns the menu.
  AXElement topMenu(const std::string& title) {
    auto item = ax.makeElement(kMenuApp, "AXMenuBarItem");
    ax.setValue(item, "AXTitle", title);
    ax.addChild(bar, item);
    auto menu = ax.makeElement(kMenuApp, "AXMenu");
    ax.addChild(item, menu);
    return menu;
  }

  AXElement item(const AXElement& menu, const std::string& title, bool enabled = true,
                 std::initializer_list<std::pair<std::string, AXValue>> values = {}) {
    auto e = ax.makeElement(kMenuApp, "AXMenuItem");
    ax.setValue(e, "AXTitle", title);
    ax.setValue(e, "AXEnabled", enabled);
    for (const auto& [attribute, value] : values) ax.setValue(e, attribute, value);
    ax.addChild(menu, e);
    return e;
  }
  AXElement separator(const AXElement& menu) { return item(menu, "", false); }
  AXElement submenu(const AXElement& menu, const std::string& title) {
    auto holder = item(menu, title);
    auto inner = ax.makeElement(kMenuApp, "AXMenu");
    ax.addChild(holder, inner);
    return inner;
  }
  void window(const std::string& title, bool minimized) {
    auto w = ax.makeElement(kMenuApp, "AXWindow");
    ax.setValue(w, "AXTitle", title);
    ax.setValue(w, "AXMinimized", minimized);
    windows.push_back(w);
    ax.setValue(app, "AXWindows", windows);
  }
  HostMenuBarReader::MenuBarReading read(const Clock& clock) {
    return HostMenuBarReader::readMenus(ax, clock, kMenuApp, "org.example.app", "Example");
  }
  static std::vector<std::string> titles(const std::vector<HostMenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.isSeparator ? "---" : i.title);
    return out;
  }

  ManualScheduler scheduler;
  SimAccessibility ax{scheduler};
  AXElement app, bar;
  std::vector<AXElement> windows;
};

TEST_F(MenuFixture, ReadsTheBarIntoTheModelLeavingOutWhatCannotBeChosen) {
  auto file = topMenu("File");
  separator(file);  // leading
  item(file, "New", true, {{"AXMenuItemCmdChar", std::string("n")}, {"AXMenuItemCmdModifiers", 0.0}});
  separator(file);
  separator(file);  // a second in a row
  item(file, "", true);  // untitled and enabled
  item(file, "Recent Places", false);  // a header: a command follows
  item(file, "Home", true, {{"AXMenuItemMarkChar", std::string("✓")}});
  auto empty = submenu(file, "Nothing Inside");
  separator(empty);
  item(file, "Lonely Header", false);  // last: stays a plain item
  separator(file);  // trailing
  topMenu("Empty");
  auto view = topMenu("View");
  item(view, "Zoom", true, {{"AXMenuItemCmdGlyph", 23.0}, {"AXMenuItemCmdModifiers", double(0x08 | 0x01)}});

  const auto reading = read(Clock::system());
  const auto& menus = reading.menuBar.menus;
  ASSERT_EQ(titles(menus), (std::vector<std::string>{"File", "View"}));
  EXPECT_EQ(menus[0].axIndex, 1);
  EXPECT_EQ(menus[1].axIndex, 3);
  EXPECT_EQ(titles(menus[0].children),
            (std::vector<std::string>{"New", "---", "Recent Places", "Home", "Lonely Header"}));
  const auto& items = menus[0].children;
  EXPECT_EQ(items[0].shortcutKey, "N");
  EXPECT_EQ(items[0].modifiers, HostMenuModifiers::command);
  EXPECT_EQ(items[1].axIndex, 2);
  EXPECT_TRUE(items[2].isSectionHeader);
  EXPECT_EQ(items[3].mark, "✓");
  EXPECT_FALSE(items[4].isSectionHeader);
  EXPECT_EQ(menus[1].children[0].shortcutKey, "⌫");
  EXPECT_EQ(menus[1].children[0].modifiers, HostMenuModifiers::shift);
  EXPECT_EQ(reading.itemCount, 8);
  EXPECT_FALSE(reading.truncated);
  EXPECT_TRUE(reading.menuBar.reason.empty());
}

TEST_F(MenuFixture, SubmenusBelowTheEighthLevelAreLeftOut) {
  AXElement menu = topMenu("Deep");
  for (int level = 1; level <= 9; ++level) {
    item(menu, "Leaf " + std::to_string(level));
    menu = submenu(menu, "Level " + std::to_string(level));
  }
  item(menu, "Bottom");
  const auto reading = read(Clock::system());
  int depth = 0;
  for (const auto* items = &reading.menuBar.menus.at(0).children; !items->empty(); items = &items->back().children) {
    ++depth;
    if (items->back().children.empty()) break;
  }
  EXPECT_EQ(depth, 8);
}

TEST_F(MenuFixture, AllowanceAndDeadlineCutAReadingShortAndSayItWasCut) {
  auto big = topMenu("Big");
  for (int i = 0; i < 4100; ++i) {
    item(big, "Item " + std::to_string(i));
    if (i % 100 == 99) separator(big);
  }
  auto reading = read(Clock::system());
  EXPECT_TRUE(reading.truncated);
  EXPECT_LE(reading.itemCount, HostMenuBarReader::itemAllowance + 1);
  EXPECT_FALSE(reading.menuBar.menus.at(0).children.back().isSeparator);

  // 2.5 s at 10 ms per look: the reading stops at its deadline.
  SteppingClock slow(0.01);
  reading = read(slow);
  EXPECT_TRUE(reading.truncated);
  EXPECT_LT(reading.itemCount, 300);
}

TEST_F(MenuFixture, WindowItemsOfAWindowMenuGetTheirMinimizedMarks) {
  window("Report", true);
  window("Notes", false);
  window("Twin", true);
  window("Twin", false);
  auto menu = topMenu("Window");
  item(menu, "Minimize", true, {{"AXMenuItemCmdChar", std::string("m")}, {"AXMenuItemCmdModifiers", 0.0}});
  separator(menu);
  item(menu, "Report");
  item(menu, "Notes — edited", true, {{"AXMenuItemMarkChar", std::string("◆")}});
  item(menu, "Twin");
  const auto items = read(Clock::system()).menuBar.menus.at(0).children;
  ASSERT_EQ(items.size(), 5u);
  EXPECT_TRUE(items[2].isWindow && items[3].isWindow && items[4].isWindow);
  EXPECT_EQ(items[2].mark, "◆");
  EXPECT_EQ(items[3].mark, "");
  EXPECT_EQ(items[4].mark, "");
}

TEST_F(MenuFixture, AnApplicationWithoutAMenuBarSaysSo) {
  ax.removeValue(app, "AXMenuBar");
  const auto reading = read(Clock::system());
  EXPECT_TRUE(reading.menuBar.menus.empty());
  EXPECT_EQ(reading.menuBar.reason, "The computer could not read Example’s menus.");
  EXPECT_EQ(reading.itemCount, 0);
  EXPECT_FALSE(reading.truncated);
  ax.setValue(app, "AXMenuBar", bar);
  ax.setHung(kMenuApp, true);
  EXPECT_EQ(read(Clock::system()).menuBar.reason, "The computer could not read Example’s menus.");
}

TEST(MenuKeyEquivalents, TablesAndModifierBitsGiveTheShownKey) {
  struct Case {
    std::optional<std::string> character;
    std::optional<int> virtualKey, glyph;
    int modifiers;
    std::string key;
    HostMenuModifiers expected;
  };
  const auto cmd = HostMenuModifiers::command;
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 23, 0, "⌫", cmd},
      {"q", std::nullopt, std::nullopt, 0, "Q", cmd},
      {"a", std::nullopt, std::nullopt, 0x08, "A", HostMenuModifiers{}},
      {"\uF704", std::nullopt, std::nullopt, 0, "F1", cmd},
      {"\uF710", std::nullopt, std::nullopt, 0x01, "", HostMenuModifiers{}},
      {std::nullopt, 122, std::nullopt, 0x02 | 0x04 | 0x10, "F1", cmd | HostMenuModifiers::option |
                                                                      HostMenuModifiers::control |
                                                                      HostMenuModifiers::function},
      {"x", 49, 111, 0x01, "F1", cmd | HostMenuModifiers::shift},  // the glyph wins
      {std::string(1, '\x1b'), std::nullopt, std::nullopt, 0, "⎋", cmd},
      {std::string(1, '\x02'), std::nullopt, std::nullopt, 0, "", HostMenuModifiers{}},
      {std::nullopt, std::nullopt, std::nullopt, 0, "", HostMenuModifiers{}},
  };
  for (const auto& c : cases) {
    const auto [key, modifiers] = HostMenuBarReader::keyEquivalent(c.character, c.virtualKey, c.glyph, c.modifiers);
    EXPECT_EQ(key, c.key) << c.character.value_or("-");
    EXPECT_EQ(modifiers, c.expected) << c.character.value_or("-");
  }
}

TEST_F(MenuFixture, PressesFollowThePathAndRefuseWhatIsNoCommand) {
  auto file = topMenu("File");
  auto open = item(file, "Open");
  item(file, "Gone Grey", false);
  auto recent = submenu(file, "Recent");
  auto alpha = item(recent, "Alpha");
  auto stuck = item(file, "Stuck");
  int opened = 0, alphas = 0;
  ax.setAction(open, "AXPress", [&] { ++opened; return AXError::success; });
  ax.setAction(alpha, "AXPress", [&] { ++alphas; return AXError::success; });
  ax.setAction(stuck, "AXPress", [] { return AXError::cannotComplete; });
  struct Case {
    std::vector<std::uint16_t> path;
    std::vector<std::string> titles;
    ReaderOutcome expected;
  };
  const std::vector<Case> cases = {
      {{}, {}, ReaderOutcome::of(ReaderOutcome::Kind::refused)},
      {{1, 0}, {"File"}, ReaderOutcome::of(ReaderOutcome::Kind::refused)},
      {{1}, {"File"}, ReaderOutcome::of(ReaderOutcome::Kind::refused)},
      {{1, 0}, {"File", "Open"}, ReaderOutcome::of(ReaderOutcome::Kind::pressed)},
      {{1, 3}, {"File", "Open"}, ReaderOutcome::of(ReaderOutcome::Kind::pressed)},  // moved: found by title
      {{1, 1}, {"File", "Gone Grey"}, ReaderOutcome::of(ReaderOutcome::Kind::disabled)},
      {{1, 2}, {"File", "Recent"}, ReaderOutcome::of(ReaderOutcome::Kind::refused)},
      {{1, 2, 0}, {"File", "Recent", "Alpha"}, ReaderOutcome::of(ReaderOutcome::Kind::pressed)},
      {{1, 0}, {"File", "Vanished"}, ReaderOutcome::of(ReaderOutcome::Kind::changed)},
      {{0, 0}, {"Apple", "About"}, ReaderOutcome::of(ReaderOutcome::Kind::changed)},
      {{1, 3}, {"File", "Stuck"}, ReaderOutcome::failedWith(AXError::cannotComplete)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostMenuBarReader::pressMenuBarItem(ax, kMenuApp, c.path, c.titles), c.expected)
        << ::testing::PrintToString(c.titles);
  }
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(alphas, 1);
  EXPECT_EQ(ReaderOutcome::failedWith(AXError::cannotComplete).description(), "failed(-25204)");
  // Inside an open menu the path starts at its items.
  EXPECT_EQ(HostMenuBarReader::press(ax, {2, 0}, {"Recent", "Alpha"}, file), ReaderOutcome::of(ReaderOutcome::Kind::pressed));
  ax.removeValue(app, "AXMenuBar");
  EXPECT_EQ(HostMenuBarReader::pressMenuBarItem(ax, kMenuApp, {1, 0}, {"File", "Open"}),
            ReaderOutcome::of(ReaderOutcome::Kind::noMenuBar));
}

TEST_F(MenuFixture, APopUpMenuIsOneNotHeldByTheBarOrAnItem) {
  auto file = topMenu("File");
  auto inner = submenu(file, "Recent");
  auto windowElement = ax.makeElement(kMenuApp, "AXWindow");
  auto popup = ax.makeElement(kMenuApp, "AXMenu");
  ax.addChild(windowElement, popup);
  auto orphan = ax.makeElement(kMenuApp, "AXMenu");
  EXPECT_FALSE(HostMenuBarReader::isContextMenu(ax, file));
  EXPECT_FALSE(HostMenuBarReader::isContextMenu(ax, inner));
  EXPECT_TRUE(HostMenuBarReader::isContextMenu(ax, popup));
  EXPECT_FALSE(HostMenuBarReader::isContextMenu(ax, orphan));
}

}  // namespace
}  // namespace tavrel
