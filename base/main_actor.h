#pragma once

#include <asio.hpp>

#include <optional>
#include <string>

#include "base/executor.h"

namespace tavrel {

// The executor of the main thread, where the session service and all observable state live.
// run() turns the calling thread into the main thread until stop(). post() and postAfter()
// are safe from any thread; tasks run in post order, on the thread inside run(). Delayed
// tasks use the system clock's monotonic time.
//
// There is deliberately no sync(): nothing may block waiting for the main actor.
//
// Tasks posted before run() wait for it. Destroying the MainActor (not while run() is active)
// drops every pending task and timer.
class MainActor final : public Executor {
 public:
  explicit MainActor(std::string label = "main");
  ~MainActor() override;

  // Runs tasks on the calling thread until stop() is called. If stop() came before, returns
  // at once. May be called again after it returns.
  void run();
  // Makes the running (or next) run() return after the task in progress. Any thread.
  void stop();

  void post(Closure task) override;
  TimerHandle postAfter(double seconds, Closure task) override;
  const Clock& clock() const override;

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
};

}  // namespace tavrel
