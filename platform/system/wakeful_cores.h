#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tavrel {

// Keeps the cores the program was given out of idle while a burst of parallel work runs.
// A core that has gone idle is slow to wake (a virtual machine's halted CPU took 0.2-0.4 ms
// here), and work split over threads that wait on each other, like the encoder's wavefront
// rows, wakes its threads dozens of times a frame: after a still screen a frame took 10 ms
// longer than the same frame in a stream. While held, one thread per core, pinned to it at
// idle priority (any other runnable thread on that core goes first), spins instead of
// letting the core idle; released, they sleep.
// Holds may overlap, from any thread; each ends on its own after `longestHold`, so a stuck
// caller cannot keep the cores busy.
class WakefulCores {
 public:
  struct Options {
    std::chrono::milliseconds longestHold{250};
  };

  // Ends a hold when it goes. Movable; a moved-from or default hold holds nothing.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { release(); }
    void release();

   private:
    friend class WakefulCores;
    explicit Hold(WakefulCores* owner) : owner_(owner) {}
    WakefulCores* owner_ = nullptr;
  };

  // The cores are those of the calling thread's mask; the threads start at the first hold.
  WakefulCores();
  explicit WakefulCores(Options options);
  ~WakefulCores();
  WakefulCores(const WakefulCores&) = delete;
  WakefulCores& operator=(const WakefulCores&) = delete;

  // Every Hold must go before this object does.
  [[nodiscard]] Hold hold();

  // How many holds were taken so far.
  std::uint64_t holdsTaken() const { return holdsTaken_.load(std::memory_order_relaxed); }
  // The spinning threads' ids (empty before the first hold), for checking where they run.
  std::vector<pid_t> threadIds() const;

 private:
  void release();
  void startThreadsLocked();
  void spin(int core, std::size_t index);

  const Options options_;
  const std::vector<int> cores_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  int holds_ = 0;
  bool stopping_ = false;
  std::vector<pid_t> threadIds_;
  std::vector<std::thread> threads_;
  // Read by the spinning threads without the lock: a hold is on while `held_` is true and
  // the clock is before `until_` (steady clock, nanoseconds).
  std::atomic<bool> held_{false};
  std::atomic<std::int64_t> until_{0};
  std::atomic<std::uint64_t> holdsTaken_{0};
};

}  // namespace tavrel
