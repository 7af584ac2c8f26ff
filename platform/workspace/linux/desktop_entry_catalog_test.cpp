#include "platform/workspace/linux/desktop_entry_catalog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/workspace/linux/desktop_entry.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using Arguments = std::vector<std::string>;

struct ExecCase {
  const char* exec;
  std::optional<Arguments> expected;
};

TEST(DesktopExec, ValuesSplitIntoAProgramAndArgumentsWithFieldCodesLeftOut) {
  const ExecCase cases[] = {
      {"gedit %U", Arguments{"gedit"}},
      {"/usr/bin/app --new-window %f", Arguments{"/usr/bin/app", "--new-window"}},
      {"\"/opt/My App/run\" --name \"a \\\"b\\\" \\$c\"", Arguments{"/opt/My App/run", "--name", "a \"b\" $c"}},
      {"app --rate=100%% %i", Arguments{"app", "--rate=100%"}},
      {"app a;b $(id) `x` | y", Arguments{"app", "a;b", "$(id)", "`x`", "|", "y"}},  // no shell reads these
      {"app \"unclosed", std::nullopt},
      {"app %z", std::nullopt},  // no such field code
      {"%U", std::nullopt},      // names no program
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(splitDesktopExec(c.exec), c.expected) << c.exec;
}

TEST(DesktopEntry, OnlyTheDesktopEntryGroupsPlainKeysAreRead) {
  const auto entry = parseDesktopEntry(
      "# comment\n[Desktop Entry]\nType=Application\nName=Text Editor\nName[de]=Texteditor\n"
      "Exec=editor %F\nNoDisplay=false\n[Desktop Action new]\nName=New Window\nExec=evil\nHidden=true\n");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (DesktopEntry{"Application", "Text Editor", "editor %F", false, false}));
  EXPECT_FALSE(parseDesktopEntry("Name=No group\n").has_value());
}

// Two data folders: the first (the user's) overrides and hides entries of the second.
class DesktopEntryCatalogTest : public ::testing::Test {
 protected:
  void entry(const std::filesystem::path& folder, const std::string& relative, const std::string& body) {
    const auto path = folder / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "[Desktop Entry]\n" << body;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& app : catalog.installedApplications()) out.push_back(app.identifier + "=" + app.name);
    return out;
  }
  testing::TempDir dir;
  std::filesystem::path user = dir / "home/applications";
  std::filesystem::path system = dir / "usr/applications";
  DesktopEntryCatalog catalog{{user, system}};
};

TEST_F(DesktopEntryCatalogTest, TheUsersEntriesWinAndHiddenOnesAreLeftOut) {
  entry(system, "org.example.Editor.desktop", "Type=Application\nName=Editor\nExec=editor %U\n");
  entry(user, "org.example.Editor.desktop", "Type=Application\nName=My Editor\nExec=editor --mine\n");
  entry(system, "org.example.Mail.desktop", "Type=Application\nName=Mail\nExec=mail\n");
  entry(user, "org.example.Mail.desktop", "Type=Application\nName=Mail\nExec=mail\nHidden=true\n");
  entry(system, "org.example.Helper.desktop", "Type=Application\nName=Helper\nExec=helper\nNoDisplay=true\n");
  entry(system, "org.example.Link.desktop", "Type=Link\nName=Site\nURL=https://example.org\n");
  entry(system, "org.example.Broken.desktop", "Type=Application\nName=Broken\nExec=\"broken\n");
  entry(system, "kde/org.example.Viewer.desktop", "Type=Application\nName=Viewer\nExec=viewer\n");
  entry(system, "org.example.Huge.desktop",
        "Type=Application\nName=Huge\nExec=huge\n#" + std::string(DesktopEntryCatalog::kMaxEntryBytes, 'x') + "\n");
  std::ofstream(system / "notes.txt") << "not an entry";

  EXPECT_EQ(names(), (std::vector<std::string>{"kde-org.example.Viewer=Viewer", "org.example.Editor=My Editor"}));
  const auto apps = catalog.installedApplications();
  EXPECT_EQ(apps[1].command, (Arguments{"editor", "--mine"}));
}

TEST_F(DesktopEntryCatalogTest, LaunchRunsTheEntrysCommandAsArgumentsNeverThroughAShell) {
  const auto record = dir / "args";
  const auto script = dir / "bin/recorder";
  std::filesystem::create_directories(script.parent_path());
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << (dir / "args.part").string() << "'\nmv '"
        << (dir / "args.part").string() << "' '" << record.string() << "'\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  entry(system, "org.example.Rec.desktop",
        "Type=Application\nName=Rec\nExec=\"" + script.string() + "\" \"a;b $(touch pwned)\" %u `id`\n");

  EXPECT_FALSE(catalog.launch("org.example.Unknown"));
  ASSERT_TRUE(catalog.launch("org.example.Rec"));
  ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(record); }));
  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "2\na;b $(touch pwned)\n`id`\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(DesktopEntryCatalogTest, AnApplicationIsFoundByItsEntryItsWindowClassOrItsNameInAnotherCase) {
  entry(system, "org.example.Editor.desktop",
        "Type=Application\nName=Editor\nExec=editor\nIcon=accessories-text-editor\nStartupWMClass=Gedit\n");
  entry(system, "firefox-esr.desktop", "Type=Application\nName=Browser\nExec=firefox\nIcon=/opt/browser/icon.png\n");
  entry(system, "org.example.Panel.desktop", "Type=Application\nName=Panel\nExec=panel\nIcon=panel\nNoDisplay=true\n");
  entry(system, "org.example.Gone.desktop", "Type=Application\nName=Gone\nExec=gone\nIcon=gone\nHidden=true\n");
  struct Case {
    const char* asked;
    const char* identifier;  // empty: none found
    const char* icon;
  };
  const Case cases[] = {
      {"org.example.Editor", "org.example.Editor", "accessories-text-editor"},
      {"Gedit", "org.example.Editor", "accessories-text-editor"},
      {"Firefox-esr", "firefox-esr", "/opt/browser/icon.png"},
      {"org.example.Panel", "org.example.Panel", "panel"},  // kept off menus, still an application
      {"org.example.Gone", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    const auto app = catalog.application(c.asked);
    EXPECT_EQ(app ? app->identifier : "", c.identifier);
    EXPECT_EQ(app ? app->icon : "", c.icon);
  }
}

TEST(DesktopEntryCatalogFolders, TheXDGVariablesNameTheFoldersInOrder) {
  const char* savedHome = std::getenv("XDG_DATA_HOME");
  const char* savedDirs = std::getenv("XDG_DATA_DIRS");
  const std::string home = savedHome ? savedHome : "";
  const std::string dirs = savedDirs ? savedDirs : "";
  setenv("XDG_DATA_HOME", "/data/home", 1);
  setenv("XDG_DATA_DIRS", "/data/a:relative:/data/b", 1);
  const auto folders = DesktopEntryCatalog::standardFolders();
  if (savedHome) setenv("XDG_DATA_HOME", home.c_str(), 1); else unsetenv("XDG_DATA_HOME");
  if (savedDirs) setenv("XDG_DATA_DIRS", dirs.c_str(), 1); else unsetenv("XDG_DATA_DIRS");
  EXPECT_EQ(folders, (std::vector<std::filesystem::path>{"/data/home/applications", "/data/a/applications",
                                                         "/data/b/applications"}));
}

}  // namespace
}  // namespace tavrel
