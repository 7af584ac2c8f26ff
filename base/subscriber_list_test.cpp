#include "base/subscriber_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrel {
namespace {

using HeardCalls = std::vector<std::string>;

TEST(SubscriberListTest, DeliversInSubscriptionOrderUntilEachSubscriptionEnds) {
  SubscriberList<int> list;
  HeardCalls calls;
  auto a = list.subscribe([&](int v) { calls.push_back("a" + std::to_string(v)); });
  auto b = list.subscribe([&](int v) { calls.push_back("b" + std::to_string(v)); });
  std::optional<Subscription> c = list.subscribe([&](int v) { calls.push_back("c" + std::to_string(v)); });
  list.deliver(1);
  EXPECT_EQ(calls, (HeardCalls{"a1", "b1", "c1"}));
  EXPECT_EQ(list.size(), 3u);

  b.end();
  c.reset();  // dropping the handle ends it too
  Subscription moved = std::move(a);
  EXPECT_FALSE(a.active());  // NOLINT(bugprone-use-after-move): a moved-from handle holds nothing
  EXPECT_TRUE(moved.active());
  a.end();  // ending an empty handle leaves the moved one alone
  list.deliver(2);
  EXPECT_EQ(calls, (HeardCalls{"a1", "b1", "c1", "a2"}));
  EXPECT_FALSE(b.active());
  EXPECT_EQ(list.size(), 1u);

  moved = list.subscribe([&](int v) { calls.push_back("d" + std::to_string(v)); });  // ends a's
  list.deliver(3);
  EXPECT_EQ(calls, (HeardCalls{"a1", "b1", "c1", "a2", "d3"}));
}

TEST(SubscriberListTest, ASubscriptionEndedDuringADeliveryIsSkippedByItAndEveryLaterOne) {
  SubscriberList<int> list;
  HeardCalls calls;
  Subscription later;
  auto first = list.subscribe([&](int v) {
    calls.push_back("first" + std::to_string(v));
    later.end();
  });
  later = list.subscribe([&](int v) { calls.push_back("later" + std::to_string(v)); });
  list.deliver(1);
  list.deliver(2);
  EXPECT_EQ(calls, (HeardCalls{"first1", "first2"}));
  EXPECT_EQ(list.size(), 1u);
}

TEST(SubscriberListTest, ASubscriberEndingItselfFinishesItsCallAndHearsNoMore) {
  SubscriberList<int> list;
  HeardCalls calls;
  Subscription self;
  // The text lives in the callback: ASan catches a callback freed under the running call.
  self = list.subscribe([&, text = std::string("a rather long text that lives on the heap")](int v) {
    self.end();
    calls.push_back(text + " " + std::to_string(v));
  });
  auto other = list.subscribe([&](int v) { calls.push_back("other" + std::to_string(v)); });
  list.deliver(1);
  list.deliver(2);
  EXPECT_EQ(calls, (HeardCalls{"a rather long text that lives on the heap 1", "other1", "other2"}));
}

TEST(SubscriberListTest, NoLockIsHeldWhileASubscriberRuns) {
  // Each of these calls back into the list from inside a delivery: with its lock held they
  // would deadlock.
  SubscriberList<int> list;
  HeardCalls calls;
  std::vector<Subscription> made;
  auto spawner = list.subscribe([&](int v) {
    calls.push_back("spawner" + std::to_string(v));
    if (v == 1) {
      made.push_back(list.subscribe([&](int w) { calls.push_back("spawned" + std::to_string(w)); }));
    }
    if (v == 2) list.deliver(20);  // a nested delivery
    EXPECT_GE(list.size(), 1u);
  });
  list.deliver(1);
  EXPECT_EQ(calls, (HeardCalls{"spawner1"})) << "one made during a delivery waits for the next";
  list.deliver(2);
  EXPECT_EQ(calls, (HeardCalls{"spawner1", "spawner2", "spawner20", "spawned20", "spawned2"}));
}

TEST(SubscriberListTest, EndingDoesNotWaitForACallAlreadyRunningOnAnotherThread) {
  SubscriberList<int> list;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  auto blocking = list.subscribe([&](int) {
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
      finished = true;
    }
  });
  std::thread producer([&] { list.deliver(1); });
  entered.get_future().wait();

  // Run aside so that a wrong wait shows as a failure, not a hung test.
  auto ending = std::async(std::launch::async, [&] { blocking.end(); });
  ASSERT_EQ(ending.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "ending waited for the running call";
  EXPECT_FALSE(finished) << "the call is still under way";
  list.deliver(2);
  EXPECT_EQ(calls.load(), 1) << "ended: later deliveries skip it";
  release.set_value();
  producer.join();
  EXPECT_TRUE(finished) << "the running call finished";
}

TEST(SubscriberListTest, ConcurrentDeliveriesReachEveryLiveSubscriberEachTime) {
  SubscriberList<int> list;
  constexpr int kThreads = 4;
  constexpr int kDeliveries = 2000;
  std::atomic<int> steady{0};
  std::atomic<int> churned{0};
  std::atomic<int> ended{0};
  auto kept = list.subscribe([&](int) { steady.fetch_add(1); });
  auto endedMidway = list.subscribe([&](int) { ended.fetch_add(1); });

  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kDeliveries; ++i) list.deliver(i);
    });
  }
  // Subscriptions come and go while the deliveries run.
  std::thread churner([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 500; ++i) {
      auto brief = list.subscribe([&](int) { churned.fetch_add(1); });
      if (i == 250) endedMidway.end();
    }
  });
  go = true;
  for (auto& producer : producers) producer.join();
  churner.join();

  EXPECT_EQ(steady.load(), kThreads * kDeliveries);
  EXPECT_LE(ended.load(), kThreads * kDeliveries);
  EXPECT_EQ(list.size(), 1u) << "only the kept subscription is left";
  const int endedBefore = ended.load();
  const int churnedBefore = churned.load();
  list.deliver(0);
  EXPECT_EQ(ended.load(), endedBefore);
  EXPECT_EQ(churned.load(), churnedBefore);
  EXPECT_EQ(steady.load(), kThreads * kDeliveries + 1);
}

TEST(SubscriberListTest, ASubscriptionMayOutliveItsList) {
  Subscription survivor;
  int calls = 0;
  {
    SubscriberList<> list;
    survivor = list.subscribe([&calls] { ++calls; });
    list.deliver();
  }
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(survivor.active());
  survivor.end();
  EXPECT_FALSE(survivor.active());
}

}  // namespace
}  // namespace tavrel
