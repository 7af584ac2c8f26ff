#include "base/main_actor.h"

#include "base/asio_timer.h"

namespace tavrel {

// Not the one-thread hint: with it, asio keeps what the running task posts in the thread's own
// queue until the task returns, so a post from another thread made meanwhile would run first.
// A transport that reports "added" from inside a sync() the main actor holds, and "ready" from
// its own thread a moment later, would have the second handled before the first.
MainActor::MainActor(std::string label)
    : Executor(std::move(label)), io_(ASIO_CONCURRENCY_HINT_SAFE), work_(asio::make_work_guard(io_)) {}

MainActor::~MainActor() {
  retire();
  work_.reset();
}

void MainActor::run() {
  io_.run();
  io_.restart();
}

void MainActor::stop() { io_.stop(); }

void MainActor::post(Closure task) {
  asio::post(io_, [this, task = std::move(task)]() mutable noexcept {
    detail::RunScope scope(this);
    task();
  });
}

TimerHandle MainActor::postAfter(double seconds, Closure task) {
  return detail::armAsioTimer(io_, seconds, std::move(task), [this](detail::FireDelayed fire) {
           detail::RunScope scope(this);
           fire();
         }).first;
}

const Clock& MainActor::clock() const { return Clock::system(); }

}  // namespace tavrel
