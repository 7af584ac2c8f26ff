#include "core/protocol/notification_key_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "platform/storage/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

std::string keyFileText(const fs::path& path) {
  auto bytes = AtomicFile::read(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
}

void writeText(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

Bytes keyBytes(const NotificationSeal::Key& key) { return Bytes(key.bytes().begin(), key.bytes().end()); }

TEST(NotificationKeyStore, SavesReplacesAndRemovesOneOwnersKey) {
  testing::ScopedTavrelHome home;
  NotificationKeyStore store;
  EXPECT_EQ(store.keyFile(), home.path() / "data/tavrel/group.quolm.Tavrel/notification-keys");
  EXPECT_TRUE(store.allKeys().empty()) << "no file yet";

  ASSERT_TRUE(store.save(Bytes(32, 1), "mac-a"));
  ASSERT_TRUE(store.save(Bytes(32, 2), "mac-b"));
  ASSERT_TRUE(store.save(Bytes(32, 3), "mac-a"));
  auto keys = store.allKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keyBytes(keys.at("mac-a")), Bytes(32, 3));
  EXPECT_EQ(keyBytes(keys.at("mac-b")), Bytes(32, 2));
  const auto stored = nlohmann::json::parse(keyFileText(store.keyFile()));
  EXPECT_EQ(stored.at("mac-b"), base64Encode(Bytes(32, 2)));

  const std::string before = keyFileText(store.keyFile());
  EXPECT_TRUE(store.save({}, "mac-unknown")) << "removing an absent entry is a success";
  EXPECT_EQ(keyFileText(store.keyFile()), before);
  store.clear("mac-a");
  keys = store.allKeys();
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys.contains("mac-b"));
}

TEST(NotificationKeyStore, RefusedSavesLeaveTheFileAsItWas) {
  testing::ScopedTavrelHome home;
  NotificationKeyStore store;
  ASSERT_TRUE(store.save(Bytes(32, 1), "mac-a"));
  const std::string before = keyFileText(store.keyFile());
  EXPECT_FALSE(store.save(Bytes(16, 2), "mac-b"));
  EXPECT_FALSE(store.save(Bytes(33, 2), "mac-b"));
  EXPECT_FALSE(store.save(Bytes(32, 2), ""));
  EXPECT_EQ(keyFileText(store.keyFile()), before);
}

TEST(NotificationKeyStore, EntriesOfTheWrongLengthAreSkippedButKept) {
  testing::ScopedTavrelHome home;
  NotificationKeyStore store;
  fs::create_directories(store.keyFile().parent_path());
  writeText(store.keyFile(), nlohmann::json{{"short", base64Encode(Bytes(31, 1))}, {"good", base64Encode(Bytes(32, 2))}}.dump());
  auto keys = store.allKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keyBytes(keys.at("good")), Bytes(32, 2));
  ASSERT_TRUE(store.save(Bytes(32, 3), "new"));
  EXPECT_TRUE(nlohmann::json::parse(keyFileText(store.keyFile())).contains("short"));
}

TEST(NotificationKeyStore, ADamagedFileIsKeptAsideAndNeverOverwritten) {
  testing::ScopedTavrelHome home;
  NotificationKeyStore store;
  fs::create_directories(store.keyFile().parent_path());
  const std::string damaged[] = {
      R"({"mac-a":"AAAA)",                 // cut short
      R"(["not","an","object"])",          //
      R"({"mac-a":"not base64!"})",        //
      R"({"mac-a":5,"mac-b":"AAAA"})",     //
  };
  for (const auto& text : damaged) {
    writeText(store.keyFile(), text);
    EXPECT_TRUE(store.allKeys().empty()) << text;
    EXPECT_FALSE(store.save(Bytes(32, 9), "mac-new")) << text;
    EXPECT_EQ(keyFileText(store.keyFile()), text) << "left in place";
  }
  auto copiesAside = [&] {
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(store.keyFile().parent_path())) {
      if (entry.path().filename().string().starts_with("notification-keys.unreadable")) {
        aside.push_back(keyFileText(entry.path()));
      }
    }
    std::sort(aside.begin(), aside.end());
    return aside;
  };
  // Every distinct damaged content has one copy aside, also after a repeated refusal.
  std::vector<std::string> expected(std::begin(damaged), std::end(damaged));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(copiesAside(), expected);
  EXPECT_FALSE(store.save(Bytes(32, 9), "mac-new"));
  EXPECT_EQ(copiesAside(), expected);

  store.clearAll();
  EXPECT_EQ(keyFileText(store.keyFile()), "<missing>");
  EXPECT_TRUE(store.save(Bytes(32, 9), "mac-new")) << "a cleared store saves again";
  EXPECT_EQ(store.allKeys().size(), 1u);
}

TEST(NotificationKeyStore, TheEarlierSingleKeyFileGoesAfterASaveAndOnClearAll) {
  testing::ScopedTavrelHome home;
  NotificationKeyStore store;
  const fs::path legacy = store.keyFile().parent_path() / "notification-key";
  fs::create_directories(legacy.parent_path());
  writeText(legacy, "old");
  ASSERT_TRUE(store.save(Bytes(32, 1), "mac-a"));
  EXPECT_FALSE(fs::exists(legacy));
  writeText(legacy, "old");
  store.clearAll();
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_FALSE(fs::exists(store.keyFile()));
  EXPECT_TRUE(store.allKeys().empty());
}

}  // namespace
}  // namespace tavrel
