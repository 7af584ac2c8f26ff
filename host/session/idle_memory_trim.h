#pragma once

#include <functional>
#include <memory>

#include "base/executor.h"
#include "base/timer.h"

namespace tavrel {

// Gives the allocator's free memory back to the system while the host has no client.
//
// The host trims as a client goes, as capture stops and as the last encoder closes, but a
// session's memory is also freed after those moments, on the encoders', capture's and
// network's threads as they wind down, and stays held in the allocator's per-thread heaps.
// So once the last client has left, this trims every `interval` seconds for `idleSpan`
// seconds: long enough to outlast the capture's linger and a kept encoder, and then stops, so
// an idle host does no work. A client that comes back stops it at once.
class IdleMemoryTrim {
 public:
  static constexpr double kInterval = 2.0;
  static constexpr double kIdleSpan = 30.0;

  // `trim` gives free memory back (none: nothing is trimmed). Everything runs on `executor`.
  IdleMemoryTrim(Executor& executor, std::function<void()> trim);
  IdleMemoryTrim(const IdleMemoryTrim&) = delete;
  IdleMemoryTrim& operator=(const IdleMemoryTrim&) = delete;

  // A client left and `clientsLeft` remain: trims now, and keeps trimming while none remains.
  void clientLeft(std::size_t clientsLeft);
  // A client arrived: no more trims until the next one leaves with none remaining.
  void clientArrived();
  bool isTrimming() const { return timer_.isScheduled(); }

 private:
  void trimNow();

  Executor& executor_;
  std::function<void()> trim_;
  RepeatingTimer timer_;
  double idleSince_ = 0;
};

}  // namespace tavrel
