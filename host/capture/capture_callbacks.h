#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/capture/screen_capture.h"

namespace tavrel {

// What the consumer of a capture stream hears. Each may be called from any thread: samples and
// complete frames on the capture queue, frames on the process queue, failures on the
// backend's thread.
struct CaptureStreamCallbacks {
  std::function<void()> onSampleArrived;
  std::function<void()> onCompleteFrame;
  std::function<void(std::string)> onFailure;
  std::function<void(CaptureSample)> onFrame;
};

// The generation-tagged consumer callbacks of one capture service, for its whole life. A
// stream carries the generation it was made with; anything it delivers after the generation
// moved on (a newer stream, a stop) is dropped.
class CaptureCallbacks {
 public:
  void install(CaptureStreamCallbacks callbacks) {
    auto shared = std::make_shared<const CaptureStreamCallbacks>(std::move(callbacks));
    std::lock_guard lock(mutex_);
    callbacks_ = std::move(shared);
  }
  // A new stream: answers its generation.
  std::uint64_t advance() {
    std::lock_guard lock(mutex_);
    return ++generation_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    ++generation_;
    callbacks_.reset();
  }
  std::uint64_t generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  // The callbacks when `generation` is current, else null.
  std::shared_ptr<const CaptureStreamCallbacks> ifCurrent(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return generation == generation_ ? callbacks_ : nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<const CaptureStreamCallbacks> callbacks_;
};

}  // namespace tavrel
