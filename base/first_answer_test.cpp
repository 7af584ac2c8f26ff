#include "base/first_answer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_scheduler.h"
#include "base/serial_queue.h"
#include "base/thread_pool.h"

namespace tavrel {
namespace {

TEST(FirstAnswer, RacedFromEightThreadsSettlesExactlyOnce) {
  for (int round = 0; round < 20; ++round) {
    ThreadPool pool(2);
    SerialQueue main(pool, "main");
    FirstAnswer<int> answer(-1);
    std::promise<std::pair<int, bool>> delivered;
    std::atomic<int> deliveries{0};
    answer.onSettled(main, [&](int value) {
      deliveries.fetch_add(1);
      delivered.set_value({value, main.isCurrent()});
    });

    constexpr int kThreads = 8;
    std::atomic<bool> go{false};
    std::vector<int> won(kThreads, 0);
    std::vector<std::thread> racers;
    for (int t = 0; t < kThreads; ++t) {
      racers.emplace_back([&, t, producer = answer.producer()] {
        while (!go.load()) std::this_thread::yield();
        won[t] = producer.settle(t) ? 1 : 0;
      });
    }
    go = true;
    for (auto& racer : racers) racer.join();

    const auto [value, onMain] = delivered.get_future().get();
    main.sync([] {});
    int winners = 0;
    for (int t = 0; t < kThreads; ++t) winners += won[t];
    ASSERT_EQ(winners, 1) << "round " << round;
    EXPECT_EQ(won[value], 1) << "the delivered value is the winner's";
    EXPECT_TRUE(onMain);
    EXPECT_EQ(deliveries.load(), 1);
    EXPECT_FALSE(answer.settle(99));
  }
}

TEST(FirstAnswer, DroppedByEveryProducerSettlesWithTheDefault) {
  struct Case {
    const char* name;
    bool consumerFirst;
    int producers;
  };
  for (const auto& c : std::vector<Case>{{"consumer waiting", true, 3}, {"consumer late", false, 1}}) {
    ManualScheduler scheduler;
    FirstAnswer<std::string> answer("timed out");
    std::optional<std::string> got;
    if (c.consumerFirst) answer.onSettled(scheduler, [&](std::string value) { got = value; });
    {
      std::vector<FirstAnswer<std::string>::Producer> producers;
      for (int i = 0; i < c.producers; ++i) producers.push_back(answer.producer());
      auto copy = producers.front();  // copies count as well
      producers.clear();
      EXPECT_FALSE(answer.isSettled()) << c.name;
    }
    EXPECT_TRUE(answer.isSettled()) << c.name;
    if (!c.consumerFirst) answer.onSettled(scheduler, [&](std::string value) { got = value; });
    EXPECT_FALSE(got) << c.name << ": delivered through the executor, never inline";
    scheduler.runUntilIdle();
    EXPECT_EQ(got, "timed out") << c.name;
  }
}

TEST(FirstAnswer, DeadlineCancelAndProducerRaceForTheAnswer) {
  struct Case {
    const char* name;
    double sendTakes;  // seconds until the producer answers true
    bool cancelAt5;
    bool expected;
    double answeredAfter;
  };
  const std::vector<Case> cases = {
      {"send finishes", 2.0, false, true, 2.0},
      {"deadline first", 40.0, false, false, 30.0},
      {"cancel first", 40.0, true, false, 5.0},
  };
  for (const auto& c : cases) {
    ManualScheduler scheduler;
    auto network = scheduler.makeQueue("quolm.tavrel.network");
    const double start = scheduler.now();
    CancellationSource cancel;
    FirstAnswer<bool> sent(false);
    sent.settleAfter(*network, 30.0, false);
    sent.settleOnCancel(cancel.token(), false);
    network->postAfter(c.sendTakes, [producer = sent.producer()] { producer.settle(true); });
    if (c.cancelAt5) scheduler.postAfter(5.0, [&] { cancel.cancel(); });
    std::optional<bool> got;
    double answeredAfter = 0;
    sent.onSettled(scheduler, [&](bool ok) {
      got = ok;
      answeredAfter = scheduler.now() - start;
    });

    scheduler.advance(60.0);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(answeredAfter, c.answeredAfter) << c.name;
    EXPECT_EQ(scheduler.pendingCount(), 0u) << c.name << ": the deadline timer goes once answered";
  }
}

Task<void> awaitSend(FirstAnswer<bool> sent, std::vector<std::string>& log) {
  const bool ok = co_await sent;
  log.push_back(ok ? "sent" : "not sent");
}

TEST(FirstAnswer, ATaskAwaitsItAndAnAlreadySettledAnswerDoesNotSuspend) {
  ManualScheduler scheduler;
  std::vector<std::string> log;
  FirstAnswer<bool> pending(false);
  auto producer = pending.producer();
  spawn(scheduler, awaitSend(pending, log));
  scheduler.runUntilIdle();
  EXPECT_TRUE(log.empty());
  producer.settle(true);
  scheduler.runUntilIdle();

  FirstAnswer<bool> settled(false);
  settled.settle(true);
  EXPECT_FALSE(settled.settle(false));
  spawn(scheduler, awaitSend(settled, log));
  scheduler.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"sent", "sent"}));
}

TEST(FirstAnswer, CallbackToAGoneExecutorIsDropped) {
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  FirstAnswer<int> answer(0);
  {
    ManualScheduler scheduler;
    answer.onSettled(scheduler, [captured = std::move(captured)](int) { ADD_FAILURE(); });
  }
  EXPECT_TRUE(answer.settle(1));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tavrel
