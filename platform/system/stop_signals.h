#pragma once

#include <atomic>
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

  // Starts waiting; `onStop` runs once, on the waiting thread, with the signal's number. Once.
  void waitThen(std::function<void(int)> onStop);
  // Ends the waiting thread; `onStop` is not called after this returns. Any thread but the
  // waiting one.
  void stopWaiting();

 private:
  std::atomic<bool> ending_{false};
  std::thread waiter_;
};

}  // namespace tavrel
