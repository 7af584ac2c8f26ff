#pragma once

// Waiting in tests whose objects run on a ManualScheduler but whose sockets run on a real
// ThreadPool: socket completions arrive as posts from pool threads at unknown moments, so the
// test thread alternates between running what is due and a short real wait, until what it
// waits for holds or the deadline passes. Virtual time never moves here.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/executor.h"
#include "base/first_answer.h"
#include "base/manual_scheduler.h"
#include "base/task.h"

namespace tavrel::testing {

// Long enough for a loaded test machine; a test that waits this long has failed.
inline constexpr std::chrono::seconds kPumpDeadline{20};

// Runs the scheduler's due tasks until `done()` holds (true) or the deadline passes (false).
// `done` is checked on the calling thread, after each round of tasks.
inline bool pumpUntil(ManualScheduler& scheduler, const std::function<bool()>& done,
                      std::chrono::steady_clock::duration deadline = kPumpDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    scheduler.runUntilIdle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The same for objects on real queues: only waits, polling `done()`.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::steady_clock::duration deadline = kPumpDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs the scheduler until `answer` settles and returns its value; a failed expectation when it
// has not settled by the deadline.
template <class T>
T pumpAnswer(ManualScheduler& scheduler, FirstAnswer<T> answer) {
  std::optional<T> value;
  answer.onSettled(scheduler, [&](T result) { value.emplace(std::move(result)); });
  EXPECT_TRUE(pumpUntil(scheduler, [&] { return value.has_value(); })) << "no answer";
  return std::move(*value);
}

// Starts `task` on a real executor and waits for its answer; none when it has not answered by
// the deadline.
template <class T>
std::optional<T> answerOf(Executor& executor, Task<T> task, std::chrono::steady_clock::duration deadline = kPumpDeadline) {
  struct Slot {
    std::mutex mutex;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  std::move(task).start(executor, [slot](T value) {
    std::lock_guard lock(slot->mutex);
    slot->value.emplace(std::move(value));
  });
  waitUntil(
      [slot] {
        std::lock_guard lock(slot->mutex);
        return slot->value.has_value();
      },
      deadline);
  std::lock_guard lock(slot->mutex);
  return std::move(slot->value);
}

}  // namespace tavrel::testing
