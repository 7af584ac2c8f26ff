#include "base/await_posted.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tavrel {

bool awaitPosted(Executor& queue, double seconds) {
  // Shared with the marker task, which may run (or be dropped) after the wait gave up.
  struct Signal {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto signal = std::make_shared<Signal>();
  queue.post([signal] {
    std::lock_guard lock(signal->mutex);
    signal->done = true;
    signal->cv.notify_all();
  });
  std::unique_lock lock(signal->mutex);
  return signal->cv.wait_for(lock, std::chrono::duration<double>(detail::clampDelay(seconds)),
                             [&] { return signal->done; });
}

}  // namespace tavrel
