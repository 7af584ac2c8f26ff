#include "platform/system/wakeful_cores.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <utility>

#include "platform/system/cpu_mask.h"
#include "platform/system/thread_priority.h"

namespace tavrel {
namespace {

std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

WakefulCores::Hold& WakefulCores::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void WakefulCores::Hold::release() {
  if (WakefulCores* owner = std::exchange(owner_, nullptr)) owner->release();
}

WakefulCores::WakefulCores() : WakefulCores(Options{}) {}

WakefulCores::WakefulCores(Options options) : options_(options), cores_(CpuMask::cores()) {}

WakefulCores::~WakefulCores() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    held_.store(false, std::memory_order_relaxed);
    // At idle priority on a machine kept busy, a thread could wait minutes for the moment it
    // needs to see the stop.
    std::vector<int> spinning;
    for (pid_t id : threadIds_) {
      if (id != 0) spinning.push_back(id);
    }
    ThreadPriority::makeNormal(spinning);
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

WakefulCores::Hold WakefulCores::hold() {
  {
    std::lock_guard lock(mutex_);
    if (threads_.empty()) startThreadsLocked();
    ++holds_;
    until_.store(steadyNanoseconds() + std::chrono::nanoseconds(options_.longestHold).count(),
                 std::memory_order_relaxed);
    held_.store(true, std::memory_order_relaxed);
    holdsTaken_.fetch_add(1, std::memory_order_relaxed);
  }
  wake_.notify_all();
  return Hold(this);
}

void WakefulCores::release() {
  std::lock_guard lock(mutex_);
  if (--holds_ == 0) held_.store(false, std::memory_order_relaxed);
}

std::vector<pid_t> WakefulCores::threadIds() const {
  std::lock_guard lock(mutex_);
  std::vector<pid_t> ids;
  for (pid_t id : threadIds_) {
    if (id != 0) ids.push_back(id);
  }
  return ids;
}

void WakefulCores::startThreadsLocked() {
  threadIds_.assign(cores_.size(), 0);
  threads_.reserve(cores_.size());
  for (std::size_t i = 0; i < cores_.size(); ++i) threads_.emplace_back([this, core = cores_[i], i] { spin(core, i); });
}

void WakefulCores::spin(int core, std::size_t index) {
  pthread_setname_np(pthread_self(), "tavrel-wakeful");
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  std::unique_lock lock(mutex_);
  threadIds_[index] = gettid();
  if (stopping_) return;
  // Idle priority: the scheduler runs any other thread on this core first and at once.
  const sched_param idle{};
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
  for (;;) {
    wake_.wait(lock, [this] {
      return stopping_ || (holds_ > 0 && steadyNanoseconds() < until_.load(std::memory_order_relaxed));
    });
    if (stopping_) return;
    lock.unlock();
    while (held_.load(std::memory_order_relaxed) &&
           steadyNanoseconds() < until_.load(std::memory_order_relaxed)) {
      for (int i = 0; i < 64; ++i) relax();
    }
    lock.lock();
  }
}

}  // namespace tavrel
