#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tavrel {

// Idle priority for work nobody waits for, and taking it back. A thread at idle priority runs
// only when nothing else wants its core. Any thread may be lowered; raising one back needs
// CAP_SYS_NICE or an RLIMIT_NICE of 20, which a desktop session seldom grants: code that
// lowers threads it must later hand on at normal priority asks idleIsReversible() first.
// Threads are named by their kernel thread ids (gettid()).
struct ThreadPriority {
  // Whether this process may raise a thread from idle priority back to normal; tried once.
  static bool idleIsReversible();
  // False when the kernel refused; a thread that ended meanwhile is passed over.
  static bool makeCallerIdle();
  static bool makeIdle(const std::vector<int>& threads);
  static bool makeNormal(const std::vector<int>& threads);
  // True when the thread runs at idle priority.
  static bool isIdle(int thread);
  // Every thread of this process at idle priority back to normal, where the system allows it.
  // An ending process waits for each of its threads to run once more: on cores that other work
  // keeps busy an idle thread may not run for tens of seconds, and the process lingers.
  static void makeAllNormal();
  // Runs `start` on the calling thread and answers the threads it started (and those they
  // started, and so on) that still run; they keep `name` (at most 15 bytes), the caller its
  // own. A library that starts threads without naming them gives them its caller's name,
  // which is `name` meanwhile, so that they are told from threads started elsewhere.
  static std::vector<int> threadsStartedBy(const std::function<void()>& start, const std::string& name);

  ThreadPriority() = delete;
};

}  // namespace tavrel
