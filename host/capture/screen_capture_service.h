#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/task.h"
#include "core/models/geometry.h"
#include "host/capture/capture_callbacks.h"
#include "host/capture/live_configuration.h"
#include "host/capture/screen_capture_error.h"
#include "platform/capture/screen_capture.h"
#include "platform/display/display_registry.h"

namespace tavrel {

// What a capture service works with. The main actor runs every operation; the queues come
// from `queues`; the backend and the display registry outlive the service. Streams deliver
// `pixelFormat`: the encoder backend's preferredPixelFormat(), so that frames reach it in the
// layout it codes.
struct CaptureEnvironment {
  Executor& main;
  QueueFactory& queues;
  ScreenCapture& capture;
  DisplayRegistry& displays;
  PixelFormat pixelFormat = PixelFormat::nv12;
};

// Owns the capture stream of one display at a time: finds the display, configures and starts
// the stream, stops it, changes its frame rate, cursor and size in place, and hands the newest
// complete frame to its consumer.
//
// A long start is overtaken instead of cancelled: every stop moves `startEpoch` on, and a
// start that finds the epoch moved after an await gives up with `notRunning`. Every stream
// has a generation; what an older stream delivers never reaches the consumer. Stops of old
// streams are never waited for beyond 2 s, and a stream made by an overtaken start is parked
// (not stopped) while the newest start is inside the backend's start call.
//
// Bound to the main actor except where a member says otherwise. Made with make(); the
// stream's deliveries and answers hold it weakly.
class ScreenCaptureService : public std::enable_shared_from_this<ScreenCaptureService> {
 public:
  using Result = std::expected<void, CaptureError>;

  static std::shared_ptr<ScreenCaptureService> make(CaptureEnvironment environment);
  ~ScreenCaptureService();
  ScreenCaptureService(const ScreenCaptureService&) = delete;
  ScreenCaptureService& operator=(const ScreenCaptureService&) = delete;

  // Starts a stream of `displayID` (none: the first screen's display). Answers when it runs.
  Task<Result> startFullDisplay(std::optional<DisplayID> displayID, double mainWaitMs,
                                CaptureStreamCallbacks callbacks);
  void stopCapture();
  void invalidateDisplayCache();

  // Live configuration.
  void setFrameRate(std::optional<std::int32_t> rate);
  void setShowsCursor(bool shows, std::function<void(bool)> completion = {});
  void setLiveSize(DisplayID displayID, Size pointSize, double pixelScale);
  Task<Result> resizeLiveStream(DisplayID displayID);

  // Read by other parts, on the main actor.
  const std::optional<CaptureDisplay>& display() const { return display_; }
  const std::shared_ptr<CaptureStream>& stream() const { return stream_; }
  Size displaySizePoints() const { return displaySizePoints_; }
  double pointPixelScale() const { return pointPixelScale_; }
  int outputPixelWidth() const { return outputPixelWidth_; }
  int outputPixelHeight() const { return outputPixelHeight_; }
  std::uint64_t startEpoch() const { return startEpoch_; }
  SerialExecutor& processQueue() { return *processQueue_; }
  SerialExecutor& captureQueue() { return *sckQueue_; }

  // What the stream should have and has (any thread).
  LiveConfiguration desiredConfiguration() const;
  LiveConfiguration liveConfiguration() const;
  std::uint64_t configurationWriteSequence() const { return configurationWriteSequence_; }
  std::size_t stopsInFlightCount() const;
  std::size_t parkedStreamCount() const { return overtakenStreamsToStop_.size(); }

 private:
  struct Lookup {
    std::optional<CaptureDisplay> display;
    int count = 0;
    const char* source = "full";
  };
  struct PlatformAnswer {
    std::optional<CaptureError> error;
    double answeredAt = 0;
  };
  using ContentAnswer = std::pair<std::expected<ShareableContent, CaptureError>, double>;

  explicit ScreenCaptureService(CaptureEnvironment environment);
  double now() const;

  // Start (screen_capture_service.cpp).
  static Task<Result> runStart(std::shared_ptr<ScreenCaptureService> self, std::optional<DisplayID> displayID,
                               double mainWaitMs, CaptureStreamCallbacks callbacks);
  static Task<std::expected<Lookup, CaptureError>> lookUpDisplay(std::shared_ptr<ScreenCaptureService> self,
                                                                 std::optional<DisplayID> id, bool preferCache);
  static Task<ContentAnswer> queryContent(std::shared_ptr<ScreenCaptureService> self, bool full);
  static Task<Result> makeAndStartStream(std::shared_ptr<ScreenCaptureService> self, CaptureDisplay display,
                                         std::uint64_t epoch);
  bool overtaken(std::uint64_t epoch, const char* phase) const;

  // Sample intake (screen_capture_service_intake.cpp); capture queue and process queue.
  static void handleSample(const std::weak_ptr<ScreenCaptureService>& weak, CaptureCallbacks& callbacks,
                           std::uint64_t generation, CaptureSample sample);
  void drainPendingSamples();
  static void handleStreamFailure(CaptureCallbacks& callbacks, std::uint64_t generation, const std::string& text);

  // Stops (screen_capture_service_stops.cpp).
  void stopStream(std::shared_ptr<CaptureStream> stream);
  static Task<void> waitForStopsInFlight(std::shared_ptr<ScreenCaptureService> self);
  void stopStreamOfOvertakenStart(std::shared_ptr<CaptureStream> stream);
  void stopOvertakenStreams();

  // Live configuration (screen_capture_service_configuration.cpp).
  void writeLiveConfiguration();
  void settleConfigurationWaiters();
  void finishConfigurationWrite(std::uint64_t sequence, std::optional<CaptureError> error);
  void handleRefusedConfiguration(const ConfigurationWrite& write, const CaptureError& error);
  void cancelConfigurationWrites();
  std::string waiterOutcomeText(const ConfigurationWaiter& waiter) const;
  void registerWaiter(ConfigurationWaiter::Wants wants, std::function<void(ConfigurationWaiter::Result)> resume);

  CaptureEnvironment env_;
  std::unique_ptr<SerialExecutor> sckQueue_;
  std::unique_ptr<SerialExecutor> processQueue_;

  // Hand-over of the newest complete frame.
  std::mutex pendingLock_;
  std::optional<CaptureSample> pendingSample_;
  std::uint64_t pendingGeneration_ = 0;
  bool isDraining_ = false;

  // Stops sent and not answered: stop ID to the monotonic time it was sent.
  mutable std::mutex stopLock_;
  std::map<std::uint64_t, double> stopsInFlight_;
  std::uint64_t nextStopID_ = 0;
  std::optional<std::uint64_t> startInsideSCKEpoch_;
  std::vector<std::shared_ptr<CaptureStream>> overtakenStreamsToStop_;

  std::uint64_t startEpoch_ = 0;
  std::shared_ptr<CaptureStream> stream_;
  std::optional<CaptureDisplay> display_;
  std::optional<CaptureDisplay> cachedDisplay_;
  int cachedDisplayCount_ = 0;
  double pointPixelScale_ = 2.0;
  std::shared_ptr<CaptureCallbacks> callbacks_ = std::make_shared<CaptureCallbacks>();
  int outputPixelWidth_ = 0;
  int outputPixelHeight_ = 0;
  Size displaySizePoints_;

  // Desired and live configuration.
  mutable std::mutex rateLock_;
  LiveConfiguration desired_;
  bool desiredWholeDisplaySource_ = false;
  std::weak_ptr<CaptureStream> liveStream_;
  LiveConfiguration live_;

  // Configuration writes (main actor).
  std::optional<ConfigurationWrite> configurationWriteInFlight_;
  std::uint64_t configurationWriteSequence_ = 0;
  std::vector<ConfigurationWaiter> configurationWaiters_;
  std::optional<LiveConfiguration> refusedConfiguration_;
  struct SizeWrite {
    double issuedAt = 0;
    double answered = 0;
  };
  std::optional<SizeWrite> sizeWrite_;

  double contentMainWaitMs_ = 0;
  double streamMainWaitMs_ = 0;
};

}  // namespace tavrel
