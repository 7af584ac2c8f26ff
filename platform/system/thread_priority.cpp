#include "platform/system/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

namespace tavrel {
namespace {

bool setPolicy(int thread, int policy) {
  const sched_param priority{};
  if (sched_setscheduler(thread, policy, &priority) == 0) return true;
  return errno == ESRCH;
}

bool setPolicies(const std::vector<int>& threads, int policy) {
  bool all = true;
  for (const int thread : threads) all = setPolicy(thread, policy) && all;
  return all;
}

std::vector<int> threadsOfProcess() {
  std::vector<int> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const std::string id = entry.path().filename().string();
    int thread = 0;
    if (std::from_chars(id.data(), id.data() + id.size(), thread).ec == std::errc() && thread > 0) {
      found.push_back(thread);
    }
  }
  std::ranges::sort(found);
  return found;
}

std::string nameOf(int thread) {
  std::ifstream comm("/proc/self/task/" + std::to_string(thread) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

bool ThreadPriority::idleIsReversible() {
  // Tried on a thread of its own, which may stay idle when the answer is no.
  static const bool reversible = [] {
    bool raised = false;
    std::thread([&] { raised = makeCallerIdle() && setPolicy(gettid(), SCHED_OTHER); }).join();
    return raised;
  }();
  return reversible;
}

bool ThreadPriority::makeCallerIdle() { return setPolicy(gettid(), SCHED_IDLE); }

bool ThreadPriority::makeIdle(const std::vector<int>& threads) { return setPolicies(threads, SCHED_IDLE); }

bool ThreadPriority::makeNormal(const std::vector<int>& threads) { return setPolicies(threads, SCHED_OTHER); }

bool ThreadPriority::isIdle(int thread) { return sched_getscheduler(thread) == SCHED_IDLE; }

void ThreadPriority::makeAllNormal() {
  for (const int thread : threadsOfProcess()) {
    if (isIdle(thread)) setPolicy(thread, SCHED_OTHER);
  }
}

std::vector<int> ThreadPriority::threadsStartedBy(const std::function<void()>& start, const std::string& name) {
  const std::string kernelName = name.substr(0, 15);  // what the kernel keeps of it
  char own[16] = {};
  pthread_getname_np(pthread_self(), own, sizeof own);
  const std::vector<int> before = threadsOfProcess();
  pthread_setname_np(pthread_self(), kernelName.c_str());
  start();
  pthread_setname_np(pthread_self(), own);
  std::vector<int> started;
  std::ranges::set_difference(threadsOfProcess(), before, std::back_inserter(started));
  std::erase_if(started, [&](int thread) { return nameOf(thread) != kernelName; });
  return started;
}

}  // namespace tavrel
