#include "platform/storage/secret_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using Code = StorageError::Code;

constexpr std::string_view kService = "quolm.tavrel.p2p";
constexpr std::string_view kAccount = "quolm.tavrel.p2p.mac.secret";

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

Bytes bytesOf(const crypto::SecretBytes& secret) { return Bytes(secret.view().begin(), secret.view().end()); }

std::optional<Bytes> readItem(const SecretStore& store, std::string_view service = kService,
                              std::string_view account = kAccount) {
  auto item = store.read(service, account);
  EXPECT_TRUE(item.has_value());
  if (!item || !*item) return std::nullopt;
  return bytesOf(**item);
}

TEST(SecretStore, ItemLifecycleKeepsNotFoundApartFromErrors) {
  testing::ScopedTavrelHome home;
  SecretStore store;
  EXPECT_EQ(store.folder(), home.path() / "data/tavrel/keychain");
  const Bytes first(32, 0xA1), second(32, 0xB2);

  EXPECT_EQ(readItem(store), std::nullopt);
  EXPECT_EQ(store.update(kService, kAccount, first).error().code, Code::notFound);
  EXPECT_EQ(store.remove(kService, kAccount).error().code, Code::notFound);

  ASSERT_TRUE(store.add(kService, kAccount, first).has_value());
  EXPECT_EQ(readItem(store), first);
  EXPECT_EQ(store.add(kService, kAccount, second).error().code, Code::duplicate);
  EXPECT_EQ(readItem(store), first) << "a refused add changes nothing";

  ASSERT_TRUE(store.update(kService, kAccount, second).has_value());
  EXPECT_EQ(readItem(store), second);
  ASSERT_TRUE(store.replace(kService, kAccount, first).has_value());
  EXPECT_EQ(readItem(store), first);

  ASSERT_TRUE(store.remove(kService, kAccount).has_value());
  EXPECT_EQ(readItem(store), std::nullopt);
  ASSERT_TRUE(store.replace(kService, kAccount, Bytes{}).has_value()) << "replace also adds";
  EXPECT_EQ(readItem(store), Bytes{});
  EXPECT_EQ(store.replace(kService, "big", Bytes(SecretStore::kMaxItemSize + 1)).error().code, Code::tooLarge);
}

TEST(SecretStore, ServiceAndAccountTogetherNameAnItemAndNeverAPath) {
  testing::TempDir dir;
  SecretStore store(dir / "keychain");
  struct Item {
    std::string service, account;
  };
  const Item items[] = {
      {"quolm.tavrel.p2p", "quolm.tavrel.p2p.mac.secret"},
      {"quolm.tavrel.p2p", "quolm.tavrel.p2p.phone.secret"},
      {"quolm.tavrel.p2", "pquolm.tavrel.p2p.mac.secret"},  // same characters, split elsewhere
      {"../../etc", "passwd"},
      {"", ""},
      {"a/b", std::string("c\0d", 3)},
  };
  for (std::size_t i = 0; i < std::size(items); ++i) {
    ASSERT_TRUE(store.add(items[i].service, items[i].account, Bytes(4, std::uint8_t(i))).has_value()) << i;
  }
  for (std::size_t i = 0; i < std::size(items); ++i) {
    EXPECT_EQ(readItem(store, items[i].service, items[i].account), Bytes(4, std::uint8_t(i))) << i;
    EXPECT_EQ(store.itemPath(items[i].service, items[i].account).parent_path(), store.folder());
  }
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(store.folder())) {
    ++files;
    EXPECT_EQ(entry.path().filename().string().size(), 64u + 5u) << entry.path();
    EXPECT_EQ(modeOf(entry.path()), 0600u);
  }
  EXPECT_EQ(files, std::size(items));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "etc"));
}

TEST(SecretStore, FolderIsMadePrivateAndItemsAre0600) {
  testing::TempDir dir;
  const fs::path folder = dir / "keychain";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);  // as an older or careless install may have left it
  mode_t previous = ::umask(0);
  SecretStore store(folder);
  ASSERT_TRUE(store.add(kService, kAccount, Bytes(32, 1)).has_value());
  ::umask(previous);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(store.itemPath(kService, kAccount)), 0600u);

  testing::TempDir other;
  SecretStore fresh(other / "a" / "keychain");
  ASSERT_TRUE(fresh.replace(kService, kAccount, Bytes(32, 2)).has_value());
  EXPECT_EQ(modeOf(fresh.folder()), 0700u);
}

TEST(SecretStore, ReplaceKeepsTheOldItemReadableUntilTheNewOneIsInPlace) {
  testing::TempDir dir;
  SecretStore store(dir / "keychain");
  SecretStore observer(dir / "keychain");
  const Bytes oldSecret(32, 0x01), newSecret(32, 0x02);
  ASSERT_TRUE(store.add(kService, kAccount, oldSecret).has_value());

  // Stop at the last moment before the rename, as a crash or a full disk would.
  int calls = 0;
  store.setBeforeCommitForTesting([&] {
    ++calls;
    EXPECT_EQ(readItem(observer), oldSecret) << "the new version is written but not yet visible";
    return false;
  });
  auto failed = store.replace(kService, kAccount, newSecret);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(readItem(observer), oldSecret);
  EXPECT_EQ(std::distance(fs::directory_iterator(store.folder()), fs::directory_iterator()), 1)
      << "the abandoned version is removed";

  store.setBeforeCommitForTesting([&] {
    EXPECT_EQ(readItem(observer), oldSecret);
    return true;
  });
  ASSERT_TRUE(store.replace(kService, kAccount, newSecret).has_value());
  EXPECT_EQ(readItem(observer), newSecret);
}

TEST(SecretStore, ConcurrentWritersNeverExposeATornOrMissingItem) {
  testing::TempDir dir;
  SecretStore store(dir / "keychain");
  ASSERT_TRUE(store.add(kService, kAccount, Bytes(64, 0)).has_value());

  std::atomic<bool> stop = false;
  std::atomic<int> bad = 0;
  std::thread reader([&] {
    SecretStore own(dir / "keychain");
    while (!stop) {
      auto item = own.read(kService, kAccount);
      if (!item || !*item || (*item)->size() != 64 ||
          std::any_of((*item)->view().begin(), (*item)->view().end(),
                      [&](std::uint8_t b) { return b != (*item)->view()[0]; })) {
        ++bad;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 1; t <= 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) EXPECT_TRUE(store.replace(kService, kAccount, Bytes(64, std::uint8_t(t))).has_value());
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);

  // Of several threads adding the same new item, exactly one wins.
  std::atomic<int> added = 0, duplicates = 0;
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t) {
    adders.emplace_back([&, t] {
      SecretStore own(dir / "keychain");  // separate handles: no shared lock to lean on
      auto result = own.add(kService, "contested", Bytes(8, std::uint8_t(t)));
      if (result) ++added;
      else if (result.error().code == Code::duplicate) ++duplicates;
    });
  }
  for (auto& a : adders) a.join();
  EXPECT_EQ(added, 1);
  EXPECT_EQ(duplicates, 3);
}

}  // namespace
}  // namespace tavrel
