#pragma once

// What the session service uses of screen capture and of the per-client video pipelines.
// The capture subsystem implements these; the session's tests use the fakes in
// host/ports/testing.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/subscriber_list.h"
#include "base/task.h"
#include "core/logging/hot_path_counter.h"
#include "core/logging/latency_meter.h"
#include "core/media/video_rate_controller.h"
#include "core/models/data_saver_mode.h"
#include "core/models/display_info.h"
#include "core/models/geometry.h"
#include "core/models/tavrel_message_enums.h"
#include "core/models/video_frame_data.h"
#include "host/ports/host_client_id.h"
#include "host/ports/input_services.h"
#include "host/ports/pipeline_perf_second.h"
#include "host/ports/pipeline_state.h"
#include "platform/video/media_time.h"

namespace tavrel {
class TavrelMessage;
class PixelBuffer;

// Why a capture did not start or stopped: the cases the session tells apart, with the
// sentence of the error.
enum class CaptureFailureKind : std::uint8_t { noDisplay, notRunning, permissionDenied, startTimedOut, other };
struct CaptureFailure {
  CaptureFailureKind kind = CaptureFailureKind::other;
  std::string text;
  bool operator==(const CaptureFailure&) const = default;
};
using CaptureStartResult = std::expected<void, CaptureFailure>;

// The observable permission flags; the start of hosting requires both grants.
class PermissionServicePort {
 public:
  virtual ~PermissionServicePort() = default;
  virtual bool hasScreenRecording() const = 0;
  virtual bool hasAccessibility() const = 0;
  virtual bool screenRecordingRefusedByCapture() const = 0;
  virtual void refresh() = 0;
  // Main actor.
  virtual Task<bool> probeScreenRecording() = 0;
  // Asks for Screen Recording; answers whether it is granted afterwards.
  virtual Task<bool> requestScreenRecording();
  virtual void openScreenRecordingSettings() {}
  // The other places where the user grants what the host uses; nothing where the desktop has none.
  virtual void openAccessibilitySettings() {}
  virtual void openPrivacySettings() {}
  virtual void openFullDiskAccessSettings() {}
  // A capture start failed: the service decides whether Screen Recording refused it.
  virtual void noteCaptureRefusal(const CaptureFailure&, const std::string& /*source*/) {}
};

// A captured picture as the capture made it: the pixels and the capture's own presentation
// time, carried unchanged to every pipeline the picture feeds.
struct CapturedFrame {
  std::shared_ptr<const PixelBuffer> image;
  MediaTime presentationTime = MediaTime::invalid();
  bool operator==(const CapturedFrame&) const = default;
};

// The shared capture surface: one display stream whose frames fan out to the pipelines.
class HostCaptureSurfacePort {
 public:
  using FrameWatcher = std::function<void(const CapturedFrame&, const std::optional<std::vector<Rect>>& dirty)>;

  virtual ~HostCaptureSurfacePort() = default;
  // Stops the display stream and drops the held frame ("TavrelMac:surface SCK stopped").
  virtual void stop() = 0;
  virtual std::optional<std::uint32_t> preferredDisplayID() const = 0;
  virtual void setPreferredDisplayID(std::optional<std::uint32_t> displayID) = 0;

  // While true (under frameLock) the surface keeps its frames back from the clients.
  std::mutex frameLock;
  bool holdingFrames = false;
  std::mutex startLock;
  bool isStarting = false;
  bool isStreaming = false;

  // Starts the stream of preferredDisplayID(); overlapping starts share one.
  virtual Task<CaptureStartResult> start();
  // Returns once no start is in flight.
  virtual Task<void> waitForStartInFlight();
  struct StartState {
    bool streaming = false;
    bool starting = false;
  };
  // Read under the start lock.
  virtual StartState startState();
  // The display the running stream shows; none when nothing streams.
  virtual std::optional<std::uint32_t> streamedDisplayID();
  // None: the stream's default (60); any rate is clamped to 1...60.
  virtual void setFrameRate(std::optional<int> /*rate*/) {}
  // Leaves the cursor out of (false) or puts it into (true) the picture; `completion` hears
  // whether the stream applied the change.
  virtual void setShowsCursor(bool shows, std::function<void(bool applied)> completion);
  // Drops a cached display handle so the next start looks the display up again.
  virtual void invalidateDisplayCache() {}
  // Resizes the running stream to the display without stopping it; notRunning when nothing
  // streams.
  virtual Task<CaptureStartResult> resizeLiveStream(std::uint32_t displayID);
  // Keeps frames back from the clients (the flag and its start) and drops the held frame.
  virtual void holdFrames();
  virtual void releaseFrameHold();
  virtual void clearLatestFrame() {}
  // The newest full-display frame, none when there is none.
  virtual CapturedFrame latestFrame() { return {}; }
  // The running stream's display with its size in points and pixels per point.
  struct LiveGeometry {
    std::uint32_t displayID = 0;
    Size sizePoints;
    double pointPixelScale = 1;
  };
  virtual std::optional<LiveGeometry> liveGeometry() { return std::nullopt; }
  // Sets the running stream's size in place (a reshaped display keeps its stream).
  virtual void setLiveSize(Size /*points*/, double /*pixelScale*/) {}
  // Any thread: the watcher hears each frame the surface lets through, with its dirty
  // rectangles, on the capture's delivery thread, until the subscription ends. None: a surface
  // that never delivers.
  [[nodiscard]] virtual Subscription watchFrames(FrameWatcher /*watcher*/) { return {}; }

  std::function<void()> onSampleArrived;
  std::function<void()> onCompleteFrame;
  std::function<void(const std::string&)> onStreamFailed;
};

// One capture target shared by the viewers of a display.
class HostBackdropCache;

struct HostCapturePort {
  std::shared_ptr<HostCaptureSurfacePort> surface;
  std::shared_ptr<HostBackdropCache> backdropCache;
  // The display a side or desk capture is bound to; none for the shared capture.
  std::optional<std::uint32_t> fixedDisplayID;
  std::optional<DisplayInfo> displayInfo;
  TimerHandle lingerWork;
  std::optional<TimerHandle> restartRetryWork;
  int restartAttempt = 0;
  std::string restartOrigin;
  // Counts cursor decisions; an answer for an older one is ignored.
  int cursorDecision = 0;

  // " (display 5)" for a capture bound to a display, empty for the shared one.
  std::string logDisplaySuffix() const;
  // Cancels and forgets a pending restart; resets the attempt count and its origin.
  void cancelRestartRetry();
};

// One viewport report waiting for the main queue.
struct ViewportSample {
  Point origin;
  Size captureSize;
  Size visibleSize;
  ViewportNavigationMode mode = ViewportNavigationMode::settled;
  ViewportPanPhase phase = ViewportPanPhase::moved;
  bool sizesAreValid = false;
  bool operator==(const ViewportSample&) const = default;
};

// What the session gives a client's new pipeline to reach back into it. Each closure holds the
// session weakly: with the session gone it does nothing and answers its empty value.
struct PipelineClosures {
  // The client is on the peer-to-peer transport: its rate profile, wire holds and key-frame
  // cadence follow from that.
  bool peerToPeer = false;
  // Main actor.
  std::function<void(const TavrelMessage&)> sendControl;
  // The encode queue: straight to the client's transport, never through the main actor.
  std::function<void(const VideoFrameData&)> sendVideo;
  // Any thread.
  std::function<std::optional<DisplayInfo>()> getDisplayInfo;
  std::function<std::vector<DisplayInfo>()> getCrossableDisplays;
  // Main actor: an equal text changes nothing.
  std::function<void(std::optional<std::string>)> setStatusDetail;
  std::function<void()> onOverlayRefreshNeeded;
  // The input path: a click at this global point, handed to the text focus on the main actor.
  std::function<void(Point)> onPointerClickGlobal;
  // Main actor: makes sure the capture that serves the client runs.
  std::function<Task<CaptureStartResult>()> ensureSharedCapture;
  // Main actor: the reason, and the capture's failure when there was one.
  std::function<void(const std::string&, const std::optional<CaptureFailure>&)> onPipelineFailed;
  std::function<void()> onViewerActivityChanged;
  std::function<void(DataSaverMode)> onDataSaverModeChanged;
  // Any thread: the client's video streams still in flight; none without a route.
  std::function<std::optional<int>()> wireVideoDepth;
};

// The video pipeline of one client or desk.
class HostClientPipelinePort {
 public:
  // What the statistics tick reads four times a second; nothing is drained.
  struct PerfRates {
    double cropFPS = 0;
    double networkFPS = 0;
    double lastCropMs = 0;
    double lastEncodeMs = 0;
    int currentBitrateKbps = 0;
    bool operator==(const PerfRates&) const = default;
  };

  // The short mode text of the performance line: "desk", "peep-1x" or "peep-1.5x", with
  // "-saver" appended in data-saver mode.
  static std::string modeLabel(const PipelinePerfSecond& second);
  // The stage that shed frames in the second, first of "viewport", "pan-crop", "encode-pump",
  // "encode-vt", "encode-ratecap" and "wire"; empty when none did.
  static std::string perfBottleneck(const PipelinePerfSecond& second);
  // The same rule over the stages' counts, for any record of a second.
  static std::string perfBottleneck(std::int64_t viewportShed, std::int64_t panShed, std::int64_t handoffShed,
                                    std::int64_t encoderShed, std::int64_t encoderDrops, std::int64_t wireShed);

  explicit HostClientPipelinePort(HostClientID id) : id(id) {}
  virtual ~HostClientPipelinePort() = default;

  const HostClientID id;
  // Where the client's (or desk's) input goes, made with the pipeline and set before the
  // session sees it; none for a pipeline that takes no input.
  std::shared_ptr<ClientInputTargetPort> input;

  // Main actor: the pipeline's viewer, stream and capture area as they are now.
  virtual PipelineState snapshot() const = 0;
  // Main actor: the client's video can reach it; the pipeline starts streaming.
  virtual void videoRouteReady() = 0;
  // Main actor, once a second: takes the second's figures and starts the next second.
  virtual PipelinePerfSecond takePerfSecond() = 0;
  virtual PerfRates samplePerfRates() { return {}; }
  // Main actor: the measured link, or this pipeline's share of it, for its rate control.
  virtual void applyLinkReport(const LinkStats&) {}
  // Frames the transport skipped for this pipeline. Any thread.
  virtual void addSkippedFrames(int count) = 0;

  // Main actor: the pipeline's own message kinds (key frames, stop, backdrops, viewer state,
  // viewport mode, receiver reports, data saver ...); it ignores the rest.
  virtual void handle(const TavrelMessage& message) = 0;
  // The transport's thread: queues a navigating viewport origin (see the router's sample queue).
  virtual void handleViewportUpdate(double originX, double originY, ViewportPanPhase phase) = 0;
  // Main queue: clears viewportWakeScheduled under viewportLock and applies the samples.
  virtual void drainViewportSamples() = 0;
  // Main actor: the display it shows changed; the pipeline fits its area and encoder again.
  virtual void refitAfterDisplaySwitch() {}
  // Main actor: a display of this many pixels is being made for it to show whole (Fill the
  // Screen); the pipeline has an encoder of that size made meanwhile, so that its first
  // pictures there wait for none.
  virtual void prepareForDisplay(int /*pixelWidth*/, int /*pixelHeight*/) {}
  // The capture's delivery thread: one captured frame of the display it shows, from the
  // surface it watches.
  virtual void ingest(const CapturedFrame& /*frame*/, const std::optional<std::vector<Rect>>& /*dirty*/) {}
  // Main actor, as the client or desk leaves: the session's total line, the stop.
  virtual void logSessionEnd() {}
  virtual void stop() {}

  // Viewport reports waiting for the main queue: at most the newest 12, one wake pending.
  static constexpr std::size_t kMaxPendingViewportSamples = 12;
  std::mutex viewportLock;
  std::vector<ViewportSample> pendingViewportSamples;  // under viewportLock
  bool viewportWakeScheduled = false;                  // under viewportLock
  HotPathCounter viewportShedCounter;
};

// A client's desk and its key.
struct DeskAddress {
  HostClientID owner;
  std::uint16_t number = 0;
  bool operator==(const DeskAddress&) const = default;
  bool operator<(const DeskAddress& other) const {
    return owner == other.owner ? number < other.number : owner < other.owner;
  }
};

struct HostDesk {
  HostClientID owner;
  std::uint16_t number = 0;
  HostClientID pipelineID;
  std::shared_ptr<HostClientPipelinePort> pipeline;
  std::optional<std::uint32_t> displayID;
  std::shared_ptr<HostCapturePort> capture;

  // Its log name: "client=1a2b3c4d desk=2".
  std::string description() const { return "client=" + owner.shortID() + " desk=" + std::to_string(number); }
};

}  // namespace tavrel
