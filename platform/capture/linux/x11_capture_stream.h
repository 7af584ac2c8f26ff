#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/screen_capture.h"

namespace tavrel {

// See X11ScreenCapture. The worker thread owns its own X connection.
class X11CaptureStream final : public CaptureStream, public std::enable_shared_from_this<X11CaptureStream> {
 public:
  X11CaptureStream(std::string displayName, CaptureDisplay display, StreamConfiguration configuration,
                   std::function<void(CaptureError)> onStopWithError);
  ~X11CaptureStream() override;

  std::expected<void, CaptureError> addOutput(std::function<void(CaptureSample)> handler, Executor& queue) override;
  void start(CaptureCompletion done) override;
  void stop(CaptureCompletion done) override;
  void updateConfiguration(StreamConfiguration configuration, CaptureCompletion done) override;
  CaptureDisplay display() const override { return display_; }

 private:
  void run(CaptureCompletion started);
  void wake();
  void deliver(CaptureSample sample);

  const std::string displayName_;
  const CaptureDisplay display_;
  std::function<void(CaptureError)> onStopWithError_;
  int wakeFd_ = -1;

  std::mutex mutex_;
  StreamConfiguration configuration_;
  std::optional<std::pair<StreamConfiguration, CaptureCompletion>> pendingUpdate_;
  std::function<void(CaptureSample)> output_;
  WeakExecutor outputQueue_;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> frameInFlight_{false};
  std::thread worker_;
};

}  // namespace tavrel
