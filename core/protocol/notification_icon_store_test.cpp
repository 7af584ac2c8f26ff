#include "core/protocol/notification_icon_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/models/tavrel_shared_container.h"
#include "platform/storage/storage_paths.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

fs::path wantedFile() { return *TavrelSharedContainer::containerURL() / "Library" / "notification-wanted-icons"; }

std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(NotificationIconStore, IconFilesLieInTheContainersCacheFolder) {
  testing::ScopedTavrelHome home;
  const fs::path folder = *TavrelSharedContainer::containerURL() / "Library" / "Caches" / "AppIcons";
  EXPECT_EQ(NotificationIconStore::directory(), folder);
  EXPECT_TRUE(fs::is_directory(folder)) << "reading the location makes the folder";
  EXPECT_EQ(NotificationIconStore::fileURL("com.example/a:b"), folder / "com.example_a_b.png");
  // Identifiers come from other applications: none may point outside the folder.
  using namespace std::string_literals;
  for (const std::string& hostile : {"../../x"s, ".."s, "/etc/passwd"s, "a\0/../b"s}) {
    const fs::path file = NotificationIconStore::fileURL(hostile);
    EXPECT_EQ(file.parent_path(), folder) << file;
    EXPECT_NE(file.filename(), "..");
  }
}

TEST(NotificationIconStore, WantedListKeepsEachIdentifierOnceUntilTaken) {
  testing::ScopedTavrelHome home;
  NotificationIconStore::recordWanted("com.example.mail");
  NotificationIconStore::recordWanted("com.example.chat");
  NotificationIconStore::recordWanted("com.example.mail");
  NotificationIconStore::recordWanted("");
  EXPECT_EQ(fileText(wantedFile()), R"(["com.example.mail","com.example.chat"])");

  EXPECT_EQ(NotificationIconStore::takeWanted(), (std::vector<std::string>{"com.example.mail", "com.example.chat"}));
  EXPECT_FALSE(fs::exists(wantedFile()));
  EXPECT_TRUE(NotificationIconStore::takeWanted().empty());
}

TEST(NotificationIconStore, AnUnreadableListCountsAsEmptyAndIsReplaced) {
  testing::ScopedTavrelHome home;
  for (std::string_view stored : {R"({"a":1})", R"(["a",2])", "garbage"}) {
    SCOPED_TRACE(stored);
    fs::create_directories(wantedFile().parent_path());
    std::ofstream(wantedFile()) << stored;
    NotificationIconStore::recordWanted("com.example.new");
    EXPECT_EQ(fileText(wantedFile()), R"(["com.example.new"])");
    EXPECT_EQ(NotificationIconStore::takeWanted(), std::vector<std::string>{"com.example.new"});
  }
}

TEST(NotificationIconStore, WithoutAContainerNothingIsRecordedAndIconsGoToTheUsersCaches) {
  testing::ScopedTavrelHome home;
  const fs::path blocked = StoragePaths::groupContainer("group.quolm.Tavrel");
  fs::create_directories(blocked.parent_path());
  std::ofstream(blocked) << "not a folder";

  NotificationIconStore::recordWanted("com.example.mail");
  EXPECT_TRUE(NotificationIconStore::takeWanted().empty());
  EXPECT_EQ(NotificationIconStore::directory(), home.path() / "cache" / "tavrel" / "AppIcons");
}

}  // namespace
}  // namespace tavrel
