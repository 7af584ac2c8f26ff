#include "platform/notifications/notification_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "platform/notifications/notification_text.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

struct TextCase {
  const char* name;
  std::string in;
  std::size_t maxBytes;
  bool keepLineBreaks;
  std::string out;
};

TEST(NotificationTextTest, BoundsAndCleansTextFromOtherPrograms) {
  const std::vector<TextCase> cases = {
      {"plain", "Hello", 100, true, "Hello"},
      {"nul and escape dropped, tab and line feed kept", std::string("A\0B\tC\n\x1b[31m", 12), 100, true,
       "AB\tC\n[31m"},
      {"line breaks dropped from names", "Mail\nApp\t", 100, false, "MailApp"},
      {"C1 control and direction override dropped", "a\xC2\x85" "b\xE2\x80\xAE" "c", 100, true, "abc"},
      {"invalid bytes become U+FFFD", "a\xFF" "b\xC0\xAF", 100, true, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate is not UTF-8", "\xED\xA0\x80", 100, true, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut on a character boundary", "ab\xC3\xA9\xC3\xA9", 5, true, "ab\xC3\xA9"},
      {"emoji kept whole or not at all", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 6, true, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boundedNotificationText(c.in, c.maxBytes, c.keepLineBreaks), c.out) << c.name;
  }
}

class NotificationStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path file = dir.path() / "store" / "notifications.sqlite";
};

TEST_F(NotificationStoreTest, ListsRowsDeliveredAfterTheBoundOldestFirstUpToTheLimit) {
  NotificationStore store(file);
  ASSERT_TRUE(store.open()) << store.open().error().description();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store.record({0, "Mail", "org.example.Mail", "Title " + std::to_string(i), "Body", 1000.0 + i}));
  }
  auto rows = store.deliveredAfter(1001.0, 2);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2U);
  // Strictly after the bound: the row at 1001 is not listed.
  EXPECT_EQ((*rows)[0].summary, "Title 2");
  EXPECT_EQ((*rows)[1].summary, "Title 3");
  EXPECT_EQ((*rows)[0].desktopEntry, "org.example.Mail");
  EXPECT_LT((*rows)[0].recID, (*rows)[1].recID);

  // The rows survive closing and another connection.
  store.close();
  NotificationStore again(file);
  EXPECT_EQ(again.rowCount().value_or(-1), 5);
}

TEST_F(NotificationStoreTest, PrunesRowsOlderThanTheWindowAndBeyondTheRowLimit) {
  NotificationStore store(file);
  ASSERT_TRUE(store.record({0, "Old", "", "old", "", 100.0}));
  ASSERT_TRUE(store.record({0, "New", "", "new", "", 100.0 + NotificationStore::kKeptSeconds + 1}));
  auto rows = store.deliveredAfter(0, 100);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1U);
  EXPECT_EQ((*rows)[0].summary, "new");

  // A flood inside the window keeps only the newest kMaxRows.
  for (int i = 0; i < NotificationStore::kMaxRows + 40; ++i) {
    ASSERT_TRUE(store.record({0, "Flood", "", "n" + std::to_string(i), "", 500.0 + i * 0.01}));
  }
  EXPECT_EQ(store.rowCount().value_or(-1), NotificationStore::kMaxRows);
  rows = store.deliveredAfter(0, 1);
  ASSERT_TRUE(rows && !rows->empty());
  EXPECT_EQ((*rows)[0].summary, "n40");
}

TEST_F(NotificationStoreTest, HostileTextsAreBoundedAndCleanedBeforeTheyAreStored) {
  NotificationStore store(file);
  const std::string megabyte(1 << 20, 'x');
  std::string hostileName = std::string(2000, 'N') + "\x1b]0;title\x07";
  ASSERT_TRUE(store.record({0, hostileName, "org.evil\n.App", "Sum\x01mary\xFF", megabyte, 10.0}));
  auto rows = store.deliveredAfter(0, 10);
  ASSERT_TRUE(rows && rows->size() == 1U);
  const auto& row = (*rows)[0];
  EXPECT_EQ(row.appName.size(), NotificationStore::kMaxNameBytes);
  EXPECT_EQ(row.appName.find('\x1b'), std::string::npos);
  EXPECT_EQ(row.desktopEntry, "org.evil.App");
  EXPECT_EQ(row.summary, "Summary\xEF\xBF\xBD");
  EXPECT_EQ(row.body.size(), NotificationStore::kMaxBodyBytes);
}

TEST_F(NotificationStoreTest, AFileThatIsNotADatabaseIsSetAsideAndANewStoreBegins) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << std::string(8192, 'G');
  NotificationStore store(file);
  ASSERT_TRUE(store.open()) << store.open().error().description();
  EXPECT_TRUE(store.record({0, "Mail", "", "after", "", 1.0}));
  auto aside = file;
  aside += ".unreadable";
  ASSERT_TRUE(std::filesystem::exists(aside));
  EXPECT_EQ(std::filesystem::file_size(aside), 8192U);

  // A second damaged file finds the place taken: a typed error, and the first is kept.
  store.close();
  std::filesystem::remove(file.string() + "-wal");
  std::filesystem::remove(file.string() + "-shm");
  std::ofstream(file, std::ios::trunc) << std::string(8192, 'H');
  NotificationStore second(file);
  auto opened = second.open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, NotificationStoreError::Kind::corrupt);
  EXPECT_EQ(std::filesystem::file_size(aside), 8192U);
}

TEST_F(NotificationStoreTest, ADatabaseLockedByAnotherProgramIsATypedErrorAndNothingIsLost) {
  NotificationStore store(file);
  ASSERT_TRUE(store.record({0, "Mail", "", "first", "", 1.0}));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
  auto recorded = store.record({0, "Mail", "", "second", "", 2.0});
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().kind, NotificationStoreError::Kind::locked) << recorded.error().description();
  sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_TRUE(store.record({0, "Mail", "", "third", "", 3.0}));
  auto rows = store.deliveredAfter(0, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2U);
  EXPECT_EQ((*rows)[0].summary, "first");
  EXPECT_EQ((*rows)[1].summary, "third");
}

TEST_F(NotificationStoreTest, AFolderThatCannotHoldTheFileIsATypedError) {
  std::ofstream(dir.path() / "plain-file") << "x";
  NotificationStore store(dir.path() / "plain-file" / "notifications.sqlite");
  auto opened = store.open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, NotificationStoreError::Kind::cannotOpen) << opened.error().description();
  EXPECT_FALSE(store.record({0, "Mail", "", "x", "", 1.0}));
}

}  // namespace
}  // namespace tavrel
