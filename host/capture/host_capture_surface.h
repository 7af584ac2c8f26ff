#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/first_answer.h"
#include "base/subscriber_list.h"
#include "base/task.h"
#include "core/models/geometry.h"
#include "host/capture/screen_capture_service.h"

namespace tavrel {

// One display's stream as a shared source of full-display frames: starts and stops are
// serialised so that overlapping requests never leave two streams or a stopped stream
// running; every start is bounded by a 10 s deadline; the newest complete frame is kept for
// readers that need a picture at once; frames can be held back while a display is reshaped;
// every frame not held back goes to each frame subscriber.
//
// Starts, stops and the closures belong to the main actor; the frame path runs on the
// stream's delivery thread (the capture process queue) and reaches the surface weakly. The
// subscribers are called on that thread, straight from it.
class HostCaptureSurface : public std::enable_shared_from_this<HostCaptureSurface> {
 public:
  using Result = ScreenCaptureService::Result;
  using FrameSubscriber = std::function<void(const CaptureSample&, const std::optional<std::vector<Rect>>&)>;

  struct FrameSnapshot {
    std::shared_ptr<PixelBuffer> frame;
    MediaTime presentationTime;
    MediaTime duration;
  };

  static constexpr double kStartDeadline = 10.0;
  static constexpr double kStartInFlightWait = 5.0;
  static constexpr double kHoldLimit = 6.0;

  static std::shared_ptr<HostCaptureSurface> make(CaptureEnvironment environment);

  ScreenCaptureService& capture() { return *capture_; }

  // The closures, set once before the first start.
  void setOnSampleArrived(std::function<void()> callback);
  void setOnCompleteFrame(std::function<void()> callback);
  void setOnStreamFailed(std::function<void(std::string)> callback);

  // Any thread: every frame not held back, with its dirty rectangles (none: all of it
  // changed), until the subscription ends.
  [[nodiscard]] Subscription subscribeFrames(FrameSubscriber subscriber);

  // The display the next start asks for; after a start, the display captured.
  std::optional<DisplayID> preferredDisplayID;

  Task<Result> start();
  Task<bool> waitForStartInFlight();
  Task<Result> startFullDisplayDeadlined(std::optional<DisplayID> displayID);
  void stop();

  void clearLatestFrame();
  void holdFrames();
  void releaseFrameHold();
  FrameSnapshot latestFrameSnapshot() const;
  // The stream's frame callback (delivery thread).
  void handleCompleteFrame(CaptureSample sample);

  // Any thread.
  bool isStreaming() const;
  bool isStarting() const;

 private:
  explicit HostCaptureSurface(CaptureEnvironment environment);
  static Task<Result> runStart(std::shared_ptr<HostCaptureSurface> self);
  static Task<Result> runDeadlined(std::shared_ptr<HostCaptureSurface> self, std::optional<DisplayID> displayID);
  static Task<void> raceStart(std::weak_ptr<HostCaptureSurface> weak, std::optional<DisplayID> displayID,
                              double startedAt, FirstAnswer<Result>::Producer answer);
  double now() const { return env_.main.clock().monotonicNow(); }

  CaptureEnvironment env_;
  std::shared_ptr<ScreenCaptureService> capture_;

  mutable std::mutex frameLock_;
  bool holdingFrames_ = false;
  double frameHoldStartedAt_ = 0;
  std::shared_ptr<PixelBuffer> latestFullDisplayFrame_;
  MediaTime latestFramePTS_;
  MediaTime latestFrameDuration_;

  mutable std::mutex startLock_;
  bool isStarting_ = false;
  bool isStreaming_ = false;
  int stopGeneration_ = 0;
  int startSerial_ = 0;

  mutable std::mutex closuresLock_;
  std::function<void()> onSampleArrived_;
  std::function<void()> onCompleteFrame_;
  std::function<void(std::string)> onStreamFailed_;

  SubscriberList<const CaptureSample&, const std::optional<std::vector<Rect>>&> frameSubscribers_;
};

}  // namespace tavrel
