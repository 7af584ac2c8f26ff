#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "base/manual_scheduler.h"
#include "base/task.h"

namespace tavrel {

// Runs `task` on the scheduler, moving virtual time `step` at a time until it ends; none when
// it has not ended `seconds` of virtual time later. For tests and fuzz drivers on virtual time.
template <class T>
std::optional<T> runOnScheduler(ManualScheduler& scheduler, Task<T> task, double seconds, double step = 0.005) {
  auto slot = std::make_shared<std::optional<T>>();
  std::move(task).start(scheduler, [slot](T value) { slot->emplace(std::move(value)); });
  const double deadline = scheduler.now() + seconds;
  scheduler.runUntilIdle();
  while (!slot->has_value() && scheduler.now() < deadline) scheduler.advance(step);
  return std::move(*slot);
}

}  // namespace tavrel
