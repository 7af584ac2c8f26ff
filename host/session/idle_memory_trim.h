#pragma once

#include <cstddef>
#include <functional>

#include "base/executor.h"
#include "base/timer.h"

namespace tavrel {

// Gives the allocator's free memory back to the system while the host has no client.
//
// The host trims as a client goes, as capture stops and as the last encoder closes, but a
// session's memory is also freed after those moments, on the encoders', capture's and
// network's threads as they wind down, and stays held in the allocator's per-thread heaps.
// So once the last client has left, this has freed memory handed back as it is freed, lets go
// of what was made ready for viewers likely to follow (none is left to follow), and trims
// every `kInterval` seconds for `kIdleSpan` seconds, long enough to outlast the capture's
// linger; then it stops, so an idle host does no work. A client that comes stops it at once.
class IdleMemoryTrim {
 public:
  static constexpr double kInterval = 2.0;
  static constexpr double kIdleSpan = 30.0;

  struct Callbacks {
    std::function<void()> trim;  // gives the allocator's free memory back
    // Lets go of what was made ready ahead for a viewer (an encoder opened in advance).
    std::function<void()> dropPreparations;
    // Whether freed buffers are kept for the next frames (true while some client is served)
    // or handed back as they are freed.
    std::function<void(bool serving)> keepFreed;
  };

  // Everything runs on `executor`; a callback not given does nothing.
  IdleMemoryTrim(Executor& executor, Callbacks callbacks);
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
  const Callbacks callbacks_;
  RepeatingTimer timer_;
  double idleSince_ = 0;
};

}  // namespace tavrel
