#include "base/cancellation_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tavrel {
namespace {

TEST(CancellationToken, CallbacksRunOnceOnCancelUnlessUnregistered) {
  CancellationSource source;
  const CancellationToken token = source.token();
  std::vector<int> ran;
  auto first = token.onCancel([&] { ran.push_back(1); });
  auto dropped = token.onCancel([&] { ran.push_back(2); });
  auto third = token.onCancel([&] { ran.push_back(3); });
  dropped.reset();

  EXPECT_FALSE(token.isCancelled());
  EXPECT_TRUE(source.cancel());
  EXPECT_FALSE(source.cancel());
  EXPECT_TRUE(token.isCancelled());
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));

  // Registering on a cancelled token runs the callback at once.
  auto late = token.onCancel([&] { ran.push_back(4); });
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
  EXPECT_FALSE(CancellationToken().isCancelled());
}

TEST(CancellationToken, ConcurrentCancelsRunEachCallbackOnce) {
  CancellationSource source;
  std::atomic<int> calls{0};
  std::vector<CancellationRegistration> registrations;
  for (int i = 0; i < 100; ++i) registrations.push_back(source.token().onCancel([&] { ++calls; }));
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&] { winners += source.cancel() ? 1 : 0; });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(calls.load(), 100);
}

}  // namespace
}  // namespace tavrel
