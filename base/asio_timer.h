#pragma once

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <utility>

#include "base/executor.h"

namespace tavrel::detail {

// Arms an asio timer on `io` for a delayed task and returns its handle (and the task). When the deadline
// passes, `deliver(FireDelayed)` runs on one of the io_context's threads and must run the
// FireDelayed (or hand it to the executor that will). Cancelling the handle also cancels the
// asio wait, so a cancelled timer stops holding the io_context's timer queue at once.
template <class Deliver>
std::pair<TimerHandle, std::weak_ptr<DelayedTask>> armAsioTimer(asio::io_context& io, double seconds, Closure task, Deliver deliver) {
  auto delayed = std::make_shared<DelayedTask>(std::move(task));
  auto timer = std::make_shared<asio::steady_timer>(io);
  timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
      std::chrono::duration<double>(clampDelay(seconds))));
  delayed->setCancelHook([weakTimer = std::weak_ptr<asio::steady_timer>(timer)] {
    if (auto timer = weakTimer.lock()) timer->cancel();
  });
  timer->async_wait([timer, fire = FireDelayed(delayed),
                     deliver = std::move(deliver)](const asio::error_code& error) mutable {
    // An aborted wait was cancelled through the handle; `fire` then finds nothing to do.
    if (!error) deliver(std::move(fire));
  });
  std::weak_ptr<DelayedTask> watch = delayed;
  return {TimerHandle(std::move(delayed)), std::move(watch)};
}

}  // namespace tavrel::detail
