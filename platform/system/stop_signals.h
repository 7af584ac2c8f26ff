#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <thread>

namespace tavrel {

// SIGINT and SIGTERM as a request to end the program in order, not as a kill: they are blocked
// in the thread that makes this object and in every thread it starts afterwards (make it before
// any other thread), and taken on a thread of their own.
class StopSignals {
 public:
  StopSignals();
  // Ends the waiting thread without calling back when no signal came.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Starts waiting; `onStop` runs once, on the waiting thread, with the signal's number; it
  // should only hand the stop on (it runs under a lock orderlyStopEnded takes). Once.
  void waitThen(std::function<void(int)> onStop);
  // The same, and an orderly stop that has not ended (orderlyStopEnded) `deadline` seconds after
  // the signal ends the process there and then, after `onOverdue` (a log line), with exit
  // status 1: a stop signal ends the program in bounded time whatever its main thread is
  // doing.
  void waitThen(std::function<void(int)> onStop, double deadline, std::function<void()> onOverdue);
  // The orderly stop has ended and the program is letting go of what it made: `onStop` is not
  // called again, but the deadline still holds. Should the rest of the end (threads joined,
  // queues drained, objects destroyed) not be over `deadline` seconds after the signal (or,
  // with no signal yet, after a signal that comes now), the process ends there and then after
  // `onOverdue`, with status 0: what had to be given back was given back by the orderly stop.
  // Destroying this object (make it first, so that it goes last) is the end of the watch.
  void orderlyStopEnded(std::function<void()> onOverdue);
  // Ends the waiting thread; `onStop` is not called after this returns. Any thread but the
  // waiting one.
  void stopWaiting();

 private:
  std::atomic<bool> ending_{false};
  // Set once the orderly stop has ended (under `lock_`): a signal no longer calls back, and an
  // overdue end is no fault of the stop.
  bool stopEnded_ = false;
  std::function<void()> onEndOverdue_;
  std::mutex lock_;
  std::condition_variable ended_;
  std::thread waiter_;
};

}  // namespace tavrel
