#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "core/logging/hot_path_counter.h"
#include "core/models/display_info.h"
#include "core/models/geometry.h"
#include "core/models/tavrel_message_enums.h"
#include "host/ports/capture_services.h"

namespace tavrel {

// One client's viewport: its reports, the 60 Hz pan that plays them out one per refresh, the
// re-crops the pan asks of the re-crop queue, and the capture size chosen from the reported
// sizes with a hysteresis that keeps the encoder from being rebuilt for small changes.
//
// Threads: bound to the main executor. Reports may come from any thread through queueSample,
// which wakes the main executor; re-crops run on the re-crop queue the viewport owns. Each of
// those two hand-overs is a bounded queue under a lock of its own, never held while calling
// out.
class PipelineViewport final : public std::enable_shared_from_this<PipelineViewport> {
 public:
  static constexpr std::size_t kMaxSamples = 12;
  static constexpr std::size_t kMaxRecrops = 12;
  static constexpr double kPanTickInterval = 1.0 / 60.0;
  static constexpr double kPanIdleStop = 0.08;
  static constexpr double kHysteresisTolerance = 0.02;

  // The area the pipeline streams: its size in points, the part the client shows, its pixels.
  struct CaptureSize {
    Size capture;
    Size visible;
    int pixelWidth = 0;
    int pixelHeight = 0;
    bool operator==(const CaptureSize&) const = default;
  };

  struct HysteresisCounts {
    int held = 0;
    int outsideTolerance = 0;
    int belowVisible = 0;
    int aboveCeiling = 0;
    int cold = 0;
    int refusedInTolerance = 0;
    bool operator==(const HysteresisCounts&) const = default;
  };

  struct Callbacks {
    // Any thread: the display the client watches.
    std::function<std::optional<DisplayInfo>()> display;
    // Any thread: whether the stream runs.
    std::function<bool()> streaming;
    // Main: whether the client views the whole display (its reports change nothing).
    std::function<bool()> workstation;
    // Main: the area the pipeline streams now.
    std::function<CaptureSize()> captureSize;
    // Main: reports wake the pan; the visible area is centred in the capture.
    std::function<void()> onPanWake;
    // Main: a pan tick moved the crop to `origin` of `display`.
    std::function<void(Point origin, const DisplayInfo& display)> moveCrop;
    // Main: whether data saver's reduced mode leaves pan ticks without frames.
    std::function<bool()> reducedDataSaver;
    // Main: whether a pan tick may make a frame now (pacing and the wire); counts it if so.
    std::function<bool()> admitFrame;
    // Main: the pan stopped settled after `suppressed` ticks without a frame; the next frame
    // shows the final origin.
    std::function<void(bool wasRunning, std::int64_t suppressed)> onSettled;
    // Main: the size decision. `changed` says the stream geometry moved (the crop follows and
    // the client hears of it).
    std::function<void(const CaptureSize& chosen, Size displaySize, bool changed)> applySize;
    // Main: a streaming encoder must be resized to the new pixels (re-crops queued for the old
    // size are already gone).
    std::function<void(int width, int height, bool navigating)> resizeEncoder;
    // The re-crop queue: the latest full-display frame is cropped again at `origin`.
    std::function<void(Point origin)> recrop;
  };

  static std::shared_ptr<PipelineViewport> make(std::string logPrefix, Executor& main,
                                                std::unique_ptr<SerialExecutor> recropQueue, Callbacks callbacks);
  ~PipelineViewport();

  PipelineViewport(const PipelineViewport&) = delete;
  PipelineViewport& operator=(const PipelineViewport&) = delete;

  // --- reports ---
  // Any thread: queues one report (the newest 12 are kept) and wakes the main executor.
  void queueSample(const ViewportSample& sample);
  // Main: adds reports queued elsewhere and wakes the pan at once.
  void acceptSamples(const std::vector<ViewportSample>& samples);
  // Main: starts the pan when reports wait and the stream runs.
  void wake();

  // --- the pan (main) ---
  // Stops the pan; a settled stop forces the next frame.
  void stopPan();
  // Stops the pan and forgets its origin (the stream stopped).
  void stop();
  // Stops the pan and forgets its origin and navigation (new mode or display).
  void reset();
  bool panLinkRunning() const;
  ViewportNavigationMode lastNavigationMode() const;
  // Any thread: whether the pan's re-crops make the frames (captured frames wait).
  bool panDrivesCrop() const { return panDrivenCropActive_.load(); }

  // --- sizes (main) ---
  // The capture and visible sizes a report asks for, held within the hysteresis.
  void applySizes(bool navigating, Size captureSize, Size visibleSize);
  HysteresisCounts hysteresisCounts() const;

  // --- re-crops ---
  // Any thread: the queue the re-crops run on; other crops of the held frame go there too,
  // in order.
  SerialExecutor& recropQueue() { return *recropQueue_; }
  // Main: forgets the re-crops not yet run.
  void clearRecrops();

  // Any thread.
  HotPathCounter& sampleShedCounter() { return sampleShedCounter_; }
  HotPathCounter& recropShedCounter() { return recropShedCounter_; }

 private:
  struct Token {};

 public:
  PipelineViewport(Token, std::string logPrefix, Executor& main, std::unique_ptr<SerialExecutor> recropQueue,
                   Callbacks callbacks);

 private:
  void startPan();
  void schedulePanTick();
  void panTick();
  void queueRecrop();
  void drainRecrops();
  bool holdCurrentSize(int width, int height, Size visible, Size ceiling);
  double now() const { return main_.clock().monotonicNow(); }
  bool streaming() const { return callbacks_.streaming && callbacks_.streaming(); }
  std::optional<DisplayInfo> display() const {
    return callbacks_.display ? callbacks_.display() : std::nullopt;
  }

  const std::string logPrefix_;
  Executor& main_;
  const std::unique_ptr<SerialExecutor> recropQueue_;
  const Callbacks callbacks_;

  // Reports waiting for the main executor.
  mutable std::mutex sampleLock_;
  std::deque<ViewportSample> pendingSamples_;
  bool wakeScheduled_ = false;
  HotPathCounter sampleShedCounter_;

  // The pan (main).
  bool panLinkRunning_ = false;
  std::uint64_t panLinkGeneration_ = 0;
  TimerHandle panTickWork_;
  Point animatedOrigin_;
  bool hasAnimatedOrigin_ = false;
  double lastPanInputTime_ = 0;
  ViewportNavigationMode lastNavigationMode_ = ViewportNavigationMode::settled;
  std::atomic<bool> panDrivenCropActive_{false};
  std::int64_t panSuppressedCount_ = 0;

  // Re-crops waiting for the re-crop queue.
  std::mutex recropLock_;
  std::deque<Point> recropOrigins_;
  bool recropDrainScheduled_ = false;
  HotPathCounter recropShedCounter_;

  // The hysteresis (main).
  HysteresisCounts hysteresis_;
  HysteresisCounts hysteresisSinceLog_;
  double lastHysteresisLogAt_ = -1e12;
};

}  // namespace tavrel
