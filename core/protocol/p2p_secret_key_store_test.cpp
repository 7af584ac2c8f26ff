#include "core/protocol/p2p_secret_key_store.h"

#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <thread>

#include "core/protocol/tavrel_p2p_constants.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using StoreErrorKind = P2PSecretKeyStore::StoreError::Kind;
constexpr std::string_view kMac = TavrelP2PConstants::macKeychainAccount;

Bytes bytesOf(const crypto::SecretBytes& s) { return Bytes(s.view().begin(), s.view().end()); }

std::optional<Bytes> storedItem(const P2PSecretKeyStore& store, std::string_view account = kMac) {
  auto item = store.load(account);
  EXPECT_TRUE(item);
  if (!item || !*item) return std::nullopt;
  return bytesOf(**item);
}

TEST(P2PSecretKeyStore, CreatesASecretOnceAndServesItFromTheCache) {
  testing::ScopedTavrelHome home;
  P2PSecretKeyStore store;
  EXPECT_EQ(storedItem(store), std::nullopt);
  const Bytes first = bytesOf(*store.loadOrCreate(kMac));
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(storedItem(store), first);
  EXPECT_EQ(store.secretStoreForTesting().folder(), home.path() / "data/tavrel/keychain");

  // Served from the cache: even an item changed behind its back does not show.
  ASSERT_TRUE(store.secretStoreForTesting().replace(P2PSecretKeyStore::service, kMac, Bytes(32, 9)));
  EXPECT_EQ(bytesOf(*store.loadOrCreate(kMac)), first);
  // A second store (another process) reads what is stored.
  P2PSecretKeyStore other;
  EXPECT_EQ(bytesOf(*other.loadOrCreate(kMac)), Bytes(32, 9));
  EXPECT_NE(bytesOf(*store.loadOrCreate(TavrelP2PConstants::phoneKeychainAccount)), first)
      << "accounts are separate";
}

TEST(P2PSecretKeyStore, ConcurrentFirstCallsAgreeOnOneSecret) {
  testing::ScopedTavrelHome home;
  // Two stores stand for two processes; each is called from two threads at once.
  P2PSecretKeyStore a, b;
  constexpr int kThreads = 8;
  std::vector<Bytes> seen(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto secret = (i % 2 ? a : b).loadOrCreate(kMac);
      if (secret) seen[i] = bytesOf(*secret);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(storedItem(a), seen[0]);
}

TEST(P2PSecretKeyStore, AFailedWriteKeepsTheOldSecret) {
  testing::ScopedTavrelHome home;
  P2PSecretKeyStore store;
  const Bytes original = bytesOf(*store.loadOrCreate(kMac));
  store.secretStoreForTesting().setBeforeCommitForTesting([] { return false; });

  const auto regenerated = store.regenerate(kMac);
  ASSERT_FALSE(regenerated);
  EXPECT_EQ(regenerated.error().kind, StoreErrorKind::unexpectedStatus);
  EXPECT_FALSE(store.save(Bytes(32, 5), kMac));

  EXPECT_EQ(storedItem(store), original) << "the identity survives";
  EXPECT_EQ(bytesOf(*store.loadOrCreate(kMac)), original);
  P2PSecretKeyStore fresh;
  EXPECT_EQ(bytesOf(*fresh.loadOrCreate(kMac)), original);
}

TEST(P2PSecretKeyStore, SaveRegenerateAndRemove) {
  testing::ScopedTavrelHome home;
  P2PSecretKeyStore store;
  const Bytes original = bytesOf(*store.loadOrCreate(kMac));
  for (std::size_t length : {31u, 33u}) {
    EXPECT_EQ(store.save(Bytes(length, 1), kMac).error().kind, StoreErrorKind::invalidKeyLength);
  }
  EXPECT_EQ(storedItem(store), original);

  ASSERT_TRUE(store.save(Bytes(32, 7), kMac));
  EXPECT_EQ(bytesOf(*store.loadOrCreate(kMac)), Bytes(32, 7));

  const Bytes regenerated = bytesOf(*store.regenerate(kMac));
  EXPECT_NE(regenerated, Bytes(32, 7));
  EXPECT_EQ(storedItem(store), regenerated);
  EXPECT_EQ(bytesOf(*store.loadOrCreate(kMac)), regenerated);

  ASSERT_TRUE(store.remove(kMac));
  EXPECT_EQ(storedItem(store), std::nullopt);
  EXPECT_TRUE(store.remove(kMac)) << "removing what is not there is no failure";
  EXPECT_NE(bytesOf(*store.loadOrCreate(kMac)), regenerated) << "a new secret after removal";
}

TEST(P2PSecretKeyStore, AStoredItemOfTheWrongLengthIsReportedAndKeptUntilRegenerated) {
  testing::ScopedTavrelHome home;
  P2PSecretKeyStore store;
  ASSERT_TRUE(store.secretStoreForTesting().add(P2PSecretKeyStore::service, kMac, Bytes(16, 4)));
  for (int i = 0; i < 2; ++i) {
    const auto loaded = store.loadOrCreate(kMac);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, StoreErrorKind::invalidKeyLength);
    EXPECT_EQ(storedItem(store), Bytes(16, 4));
  }
  const Bytes regenerated = bytesOf(*store.regenerate(kMac));
  EXPECT_EQ(regenerated.size(), 32u);
  EXPECT_EQ(bytesOf(*store.loadOrCreate(kMac)), regenerated);
}

TEST(P2PSecretKeyStore, AnUnreadableStoreIsAnUnexpectedStatus) {
  testing::TempDir dir;
  // A file where the store's folder should be.
  std::ofstream(dir / "keychain") << "x";
  P2PSecretKeyStore store(dir / "keychain");
  const auto loaded = store.loadOrCreate(kMac);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, StoreErrorKind::unexpectedStatus);
  EXPECT_NE(loaded.error().status, 0);
  EXPECT_FALSE(loaded.error().description().empty());
}

}  // namespace
}  // namespace tavrel
