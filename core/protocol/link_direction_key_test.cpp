#include "core/protocol/link_direction_key.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrel {
namespace {

// Threads sealing through one direction at once: a call that finds the kept context lent out
// keys its own, so every blob is still sealed under the direction's key and opens.
TEST(LinkDirectionKey, ConcurrentSealsOfOneDirectionAllOpen) {
  const crypto::SecretBytes key = crypto::SecretBytes::copyOf(Bytes(32, 0x42));
  LinkDirectionKey sealer(key);
  LinkDirectionKey opener(key);
  const link_seal::Salt salt{1, 2, 3, 4};
  constexpr int kThreads = 4;
  constexpr int kBlobs = 300;
  std::vector<std::vector<Bytes>> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlobs; ++i) {
        const Bytes plaintext(64 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(t));
        Bytes blob(plaintext.size() + link_seal::kOverhead);
        const auto counter = static_cast<std::uint64_t>(t * kBlobs + i);
        if (sealer.sealInto(salt, 3, counter, plaintext, blob)) blobs[static_cast<std::size_t>(t)].push_back(blob);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    const auto& mine = blobs[static_cast<std::size_t>(t)];
    ASSERT_EQ(mine.size(), static_cast<std::size_t>(kBlobs));
    for (int i = 0; i < kBlobs; ++i) {
      const Bytes& blob = mine[static_cast<std::size_t>(i)];
      EXPECT_EQ(link_seal::counterOf(blob), static_cast<std::uint64_t>(t * kBlobs + i));
      Bytes out(blob.size() - link_seal::kOverhead);
      ASSERT_TRUE(opener.openInto(3, blob, out).has_value()) << t << "/" << i;
      EXPECT_EQ(out, Bytes(out.size(), static_cast<std::uint8_t>(t)));
      // The direction byte is authenticated: the same blob does not open as another direction.
      EXPECT_FALSE(opener.openInto(4, blob, out).has_value());
    }
  }
}

using Engine = crypto::KeyedAesGcm::Engine;

// The sealing key's engine; the opening key has the other one.
class LinkDirectionKeyEngines : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (!crypto::KeyedAesGcm::engineAvailable(Engine::ipsecMb)) GTEST_SKIP() << "only one engine here";
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, LinkDirectionKeyEngines, ::testing::Values(Engine::openssl, Engine::ipsecMb),
                         [](const auto& info) { return info.param == Engine::openssl ? "openssl" : "ipsecMb"; });

// Every thread seals through one key and at once opens through another of the other engine:
// the ipsec-mb cipher is used by all of them together, OpenSSL's is lent out, and all agree.
TEST_P(LinkDirectionKeyEngines, ThreadsSealUnderOneEngineAndOpenUnderTheOtherAtOnce) {
  const crypto::SecretBytes key = crypto::SecretBytes::copyOf(Bytes(32, 0x17));
  const Engine opening = GetParam() == Engine::openssl ? Engine::ipsecMb : Engine::openssl;
  LinkDirectionKey sealer(key, GetParam());
  LinkDirectionKey opener(key, opening);
  const link_seal::Salt salt{9, 8, 7, 6};
  constexpr int kThreads = 4;
  constexpr int kBlobs = 300;
  std::vector<int> opened(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlobs; ++i) {
        const Bytes plaintext(static_cast<std::size_t>(1 + i), static_cast<std::uint8_t>(t + i));
        Bytes blob(plaintext.size() + link_seal::kOverhead);
        if (!sealer.sealInto(salt, 1, static_cast<std::uint64_t>(t * kBlobs + i), plaintext, blob)) continue;
        Bytes out(plaintext.size());
        if (opener.openInto(1, blob, out) && out == plaintext) ++opened[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(opened, std::vector<int>(kThreads, kBlobs));
}

}  // namespace
}  // namespace tavrel
