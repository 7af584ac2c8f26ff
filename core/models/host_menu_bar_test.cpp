#include "core/models/host_menu_bar.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

HostMenuItem item(std::string title, std::uint16_t axIndex, std::vector<HostMenuItem> children = {}) {
  HostMenuItem i;
  i.title = std::move(title);
  i.isEnabled = true;
  i.axIndex = axIndex;
  i.children = std::move(children);
  return i;
}

HostMenuItem windowItem(std::string title, std::uint16_t axIndex, std::string mark,
                        std::vector<HostMenuItem> children = {}) {
  HostMenuItem i = item(std::move(title), axIndex, std::move(children));
  i.isWindow = true;
  i.mark = std::move(mark);
  return i;
}

TEST(HostMenuItem, ShortcutDisplay) {
  using M = HostMenuModifiers;
  struct Case {
    std::string key;
    HostMenuModifiers modifiers;
    const char* shown;
  };
  const Case cases[] = {
      {"N", M::command | M::shift, "Ctrl+Shift+N"},
      {"N", M::command | M::shift | M::option | M::control | M::function, "Fn+Super+Ctrl+Alt+Shift+N"},
      {"", M::command | M::shift, ""},
      {"\u21A9", M(), "\u21A9"},
      {"Q", M(0x80) | M::command, "Ctrl+Q"},  // unnamed bits show nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    HostMenuItem i;
    i.shortcutKey = c.key;
    i.modifiers = c.modifiers;
    EXPECT_EQ(i.shortcutDisplay(), c.shown);
  }
}

TEST(HostMenuItem, SeparatorsSubmenusAndCommands) {
  const HostMenuItem separator = HostMenuItem::separator(3);
  EXPECT_TRUE(separator.isSeparator);
  EXPECT_FALSE(separator.isCommand() || separator.hasSubmenu() || separator.isEnabled || separator.isWindow);
  EXPECT_EQ(separator.axIndex, 3);
  EXPECT_TRUE(separator.title.empty() && separator.modifiers.isEmpty());

  const HostMenuItem parent = item("Open Recent", 1, {item("a", 0)});
  EXPECT_TRUE(parent.hasSubmenu());
  EXPECT_FALSE(parent.isCommand());

  HostMenuItem disabledLeaf = item("Undo", 0);
  disabledLeaf.isEnabled = false;
  EXPECT_TRUE(disabledLeaf.isCommand());
  HostMenuItem header = item("Section", 0);
  header.isSectionHeader = true;
  EXPECT_FALSE(header.isCommand());
}

TEST(HostMenuBar, ItemCountCountsEveryDepth) {
  const HostMenuBar bar{"b", "B",
                        {item("File", 0, {item("a", 0), item("b", 1, {item("1", 0), item("2", 1), item("3", 2), item("4", 3)}),
                                          item("c", 2)}),
                         item("Edit", 1, {item("x", 0), item("y", 1)})},
                        ""};
  EXPECT_EQ(bar.itemCount(), 11);
  EXPECT_EQ(HostMenuBar().itemCount(), 0);
}

TEST(HostMenuBar, WindowListWalksDepthFirst) {
  const HostMenuBar bar{
      "b",
      "B",
      {item("File", 0, {windowItem("not a window menu", 0, "")}),
       item("Window", 6,
            {item("Minimize", 0), windowItem("Report", 9, "\u2713"), windowItem("Draft", 10, "\u25C7"),
             windowItem("Group", 11, "", {windowItem("Inner", 0, "\u25C6")}), HostMenuItem::separator(12)})},
      ""};
  const auto windows = bar.windowList();
  ASSERT_EQ(windows.size(), 4u);

  // A window item outside the Window menu is listed like any other.
  EXPECT_EQ(windows[0].path, (std::vector<std::uint16_t>{0, 0}));

  EXPECT_EQ(windows[1].path, (std::vector<std::uint16_t>{6, 9}));
  EXPECT_EQ(windows[1].titles, (std::vector<std::string>{"Window", "Report"}));
  EXPECT_EQ(windows[1].title(), "Report");
  EXPECT_TRUE(windows[1].isFront());
  EXPECT_FALSE(windows[1].isMinimized());

  EXPECT_TRUE(windows[2].isMinimized());
  EXPECT_FALSE(windows[2].isFront());

  // A window item with a submenu is not listed; the windows inside it are.
  EXPECT_EQ(windows[3].path, (std::vector<std::uint16_t>{6, 11, 0}));
  EXPECT_EQ(windows[3].titles, (std::vector<std::string>{"Window", "Group", "Inner"}));
  EXPECT_TRUE(windows[3].isMinimized());
}

TEST(HostMenuWindow, IdentityIsThePath) {
  const HostMenuWindow a{windowItem("One", 9, ""), {6, 9}, {"Window", "One"}};
  const HostMenuWindow b{windowItem("Renamed", 9, ""), {6, 9}, {"Window", "Renamed"}};
  EXPECT_EQ(a.id(), b.id());
  EXPECT_NE(a, b);
  EXPECT_EQ(HostContextMenu({42, "b", "B", {}}).id(), 42u);
}

}  // namespace
}  // namespace tavrel
