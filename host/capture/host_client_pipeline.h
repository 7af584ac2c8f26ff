#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/executor.h"
#include "base/first_answer.h"
#include "base/task.h"
#include "core/logging/hot_path_counter.h"
#include "core/models/data_saver_mode.h"
#include "core/media/h265_encoder.h"
#include "core/media/video_rate_controller.h"
#include "core/models/client_capabilities.h"
#include "core/models/display_info.h"
#include "core/models/geometry.h"
#include "core/models/tavrel_message_enums.h"
#include "core/models/video_frame_data.h"
#include "host/capture/dirty_notebook.h"
#include "host/capture/pipeline_backdrop_stills.h"
#include "host/capture/pipeline_frame_gate.h"
#include "host/capture/pipeline_perf.h"
#include "host/capture/pipeline_viewport.h"
#include "host/ports/capture_services.h"
#include "host/ports/desktop_services.h"
#include "host/ports/host_client_id.h"
#include "platform/capture/screen_capture.h"
#include "platform/video/media_time.h"

namespace tavrel {

class TavrelMessage;

// Turns the frames of one display capture into one client's video stream: picks the frames
// worth encoding, cuts the client's region out of each into a buffer of the encoder's pool,
// hands the cut frame straight to the encoder (whose waiting queue holds at most 12) and
// passes the encoder's output to the session.
//
// The frame gate and cropper (PipelineFrameGate), the client's viewport (reports, pan,
// re-crops, size hysteresis) and its backdrop stills are parts of their own; the viewport and
// the stills are bound to the main executor and call back into the pipeline.
//
// Threads: the main executor owns the stream's life (start, stop, geometry); `ingest` and the
// crop run on the capture's delivery thread (re-crops on the viewport's queue), which hands
// each cut frame to the encoder; encoded frames come on the encoder's output thread. Locks
// guard small groups of fields, are never nested and are never held across an encoder call.
class HostClientPipeline final : public std::enable_shared_from_this<HostClientPipeline> {
 public:
  static constexpr int kWireHoldDepth = PipelineFrameGate::kWireHoldDepth;
  static constexpr double kEncoderKeepAlive = 5.0;

  // A full-display frame held by the capture surface.
  struct HeldFrame {
    std::shared_ptr<const PixelBuffer> picture;
    MediaTime presentationTime;
    MediaTime duration;
  };

  // One viewport report of the client waiting for the main executor.
  using ViewportSample = tavrel::ViewportSample;

  struct Callbacks {
    // The encoder's output thread.
    std::function<void(const VideoFrameData&)> sendVideo;
    // Any thread: the display this client watches.
    std::function<std::optional<DisplayInfo>()> getDisplayInfo;
    // Main: makes sure the capture feeding the pipeline runs; an error text when it cannot.
    std::function<Task<std::expected<void, std::string>>()> ensureSharedCapture;
    // Main: reason and the error's description when there is one.
    std::function<void(std::string, std::optional<std::string>)> onPipelineFailed;
    std::function<void(std::optional<std::string>)> setStatusDetail;
    std::function<void()> onOverlayRefreshNeeded;
    // Any thread, under the frame gate's lock: this client's video frames still on the wire.
    // It must not call back into the pipeline.
    std::function<int()> wireVideoDepth;
    // Main: one control message for the client (a desk's go out wrapped by the session).
    std::function<void(const TavrelMessage&)> sendControl;
    // Main: the display this client watches moved or changed its shape (the client's input
    // target lets go of a press it holds).
    std::function<void()> onDisplayChanged;
    // Main: the viewer's foreground state or the stream state changed.
    std::function<void()> onViewerActivityChanged;
    // Main: the client's data-saver mode changed.
    std::function<void(DataSaverMode)> onDataSaverModeChanged;
    // Any thread: a display's physical height in millimetres, 0 when it does not say.
    std::function<double(std::uint32_t)> displayHeightMillimeters;
    // Any thread: the capture surface's latest full-display frame, which pans re-crop.
    std::function<std::optional<HeldFrame>()> latestFrame;
  };

  // The rendezvous of a stream start with its encoder build: the build's finishing time
  // (monotonic seconds) or its error.
  using EncoderBuild = FirstAnswer<std::expected<double, H265EncoderError>>;

  // `main` runs the stream's life and the keep-alive; `queues` makes the parts' queues.
  static std::shared_ptr<HostClientPipeline> make(HostClientID id, RateControlProfile profile, std::shared_ptr<H265Encoder> encoder,
                                                  Executor& main, QueueFactory& queues, Callbacks callbacks);
  ~HostClientPipeline();

  HostClientPipeline(const HostClientPipeline&) = delete;
  HostClientPipeline& operator=(const HostClientPipeline&) = delete;

  const HostClientID id;
  const std::string logPrefix;
  const RateControlProfile rateProfile;
  const bool holdsForWire;

  // Installs the encoder's callbacks, each holding the pipeline weakly.
  void bindEncoderCallbacks();

  // --- main-side geometry (main) ---
  Point captureOrigin;
  Size captureSizePoints;
  Size visibleSizePoints;
  Point localOffset;
  int capturePixelWidth = 0;
  int capturePixelHeight = 0;
  bool viewerActive = true;
  bool hasVideoRoute = false;
  bool streamingStartInFlight = false;
  // The viewer, stream, data-saver mode and capture area as the session reads them.
  PipelineState state() const;

  // Copies the main-side geometry to the crop.
  void commitCropGeometry(double displayWidth, double displayHeight);

  // --- the stream's life (main) ---
  // Builds the encoder for the capture size while the capture is ensured, then streams.
  // With `sendGeometry` the start sends the stream geometry and, once, the display.
  void startStreaming(bool sendGeometry = true);
  // Stops the stream; a pause keeps the encoder's session for kEncoderKeepAlive seconds.
  void stopStreaming(bool pause);
  // The viewer went to the foreground or background; a background stream pauses.
  void setViewerActive(bool active);
  // The client or desk goes away.
  void stop();
  bool streamingActive() const { return streamingActive_.load(); }

  // --- the frame road ---
  // Capture delivery thread: one captured frame and its dirty rectangles in buffer pixels
  // (none when the capture gave no metadata).
  void ingest(const CaptureSample& frame, const std::optional<std::vector<Rect>>& dirtyRects);
  // The same for a picture and its timing (an invalid or non-positive duration means 1/60 s).
  void ingestPicture(const std::shared_ptr<const PixelBuffer>& picture, MediaTime presentationTime,
                     MediaTime duration, const std::optional<std::vector<Rect>>& dirtyRects);
  // Any thread holding no pipeline lock. With `origin` the crop starts there (display points)
  // instead of at the crop geometry's origin.
  // With `reportsSize` (captured frames) the first crop's sizes go into the status detail.
  void cropAndHandOff(const std::shared_ptr<const PixelBuffer>& source, MediaTime presentationTime, MediaTime duration,
                      std::optional<Point> origin, bool reportsSize = false);
  // Forgets the cut frames waiting for the encoder; their buffers go back to the pool (any
  // thread holding no pipeline lock).
  void clearHandoffs();
  // Asks for a key frame and lets the next frame through every gate.
  void forceNextEncode();

  // --- key frames and rebuilds (main) ---
  static constexpr double kCoalesceWindow = 0.25;
  // How long a key-frame ask waits for a captured frame before the held picture carries it.
  static constexpr double kStillAnswerDelay = 0.1;
  static constexpr double kHeldAskLimit = 15.0;
  static constexpr double kOvertakenReportAge = 2.0;
  static constexpr int kMaxRebuilds = 3;
  static constexpr double kRebuildWindow = 30.0;

  // The client asks for a key frame; `have` names the presentation time it holds, if any.
  void requestKeyframe(std::optional<double> have);
  // The peer-to-peer transport says whether the key frame at `pts` reached the device.
  void resolveHeldKeyframeAsk(bool delivered, double pts);
  // Once a second: a key frame of the pipeline's own after 30 s of a changing picture, when
  // the pipeline owns the cadence (peer-to-peer) or a policy ceiling is set.
  void checkPeriodicKeyframe();
  static constexpr double kPeriodicKeyframeInterval = 30.0;
  // An encoder error reached the main executor (rebuilds, then gives the client up).
  void handleEncoderError(const std::string& description);

  // --- rate (main) ---
  static constexpr std::int64_t kDataSaverCeilingBps = 2'000'000;
  static constexpr std::int64_t kRelayCeilingBps = 6'000'000;

  // A client's receiver report as link statistics: none when it holds no frames. The counts
  // come from the peer, so their sum is taken in 64 bits.
  static std::optional<LinkStats> receiverReportStats(std::uint32_t framesReceived, std::uint32_t framesLost,
                                                      std::uint32_t windowMillis);
  // The client's receiver report (LAN pipelines only).
  void applyReceiverReport(std::uint32_t framesReceived, std::uint32_t framesLost, std::uint32_t windowMillis);
  void applyLinkReport(const LinkStats& stats);
  void setDataSaverMode(DataSaverMode mode);
  DataSaverMode dataSaverMode() const;
  int currentBitrateKbps() const { return currentBitrateKbps_; }
  std::optional<std::int64_t> policyCeilingBps() const { return rateController_.policyCeilingBps; }

  // --- messages ---
  // Main: one stream message of this client (or desk); other kinds (input goes to the
  // client's input target) are ignored.
  void handle(const TavrelMessage& message);

  // --- capture geometry and the stream's route (main) ---
  std::optional<ClientCapabilities> clientCaps;
  ViewportMode viewportMode = ViewportMode::peep;
  bool didSendDisplayInfo = false;
  // Applies the client's capabilities: peep-hole or whole-display geometry, the crop, the
  // stream geometry sent and the encoder reconfigured when the pixel size changed.
  void applyClientCaps(const ClientCapabilities& caps);
  void setViewportMode(ViewportMode mode);
  void sendStreamGeometry();
  // The client's video route exists: sends the display and starts the stream when it can.
  void videoRouteReady();
  // The capture feeding the pipeline moved to another display or changed its shape.
  void refitAfterDisplaySwitch();
  // A display of this many pixels is being made for the pipeline to show whole: its encoder
  // for that size (at the data-saver scale of that size) is made meanwhile.
  void prepareForDisplay(int pixelWidth, int pixelHeight);

  // --- viewport and pan ---
  // The transport's thread: queues a viewport report (ignored in workstation mode).
  void queueViewportSample(const ViewportSample& sample) { viewport_->queueSample(sample); }
  // Main: adds reports queued elsewhere (the session's queue) and wakes the pan.
  void acceptViewportSamples(const std::vector<ViewportSample>& samples) {
    requireOn(main_);
    viewport_->acceptSamples(samples);
  }
  PipelineViewport& viewport() { return *viewport_; }
  void rescaleEncodeIfNeeded(const std::string& reason);
  Point cropOrigin() const;

  // --- pacing and encode scale ---
  // The scale every encoder configuration of this pipeline uses (any thread holding no
  // pipeline lock).
  double currentEncodeScale() const;
  // Once a second: lifts the data-saver spacing while the stream spends well under its
  // target and restores it once it reaches 95 %.
  void relaxPacing(double sentKbps) {
    requireOn(main_);
    gate_.relaxPacing(sentKbps, currentBitrateKbps_);
  }
  std::int64_t takePacedSkips() { return gate_.takePacedSkips(); }
  bool pacingRelaxed() const { return gate_.pacingRelaxed(); }
  PipelineFrameGate& frameGate() { return gate_; }

  // Counters (any thread).
  struct RoadCounters {
    std::int64_t dirtySkips = 0;
    std::int64_t idleNilDirtySkips = 0;
    std::int64_t wireHolds = 0;
    std::int64_t cropFailures = 0;
    std::int64_t cropGeometryLag = 0;
    std::int64_t cropped = 0;
    std::int64_t encodedFrames = 0;
    std::int64_t keyFrames = 0;
    std::int64_t videoBytes = 0;
    bool operator==(const RoadCounters&) const = default;
  };
  RoadCounters counters() const;
  // The cut frames waiting for the encoder.
  std::size_t handoffDepth() const { return encoder_->waitingFrames(); }
  double lastCropMs() const;
  double lastEncodeMs() const;
  // Video frames the transport skipped for this client.
  void noteWireSkips(int count) { wireSkipCounter_.note(count, 0); }
  HotPathCounter& wireSkipCounter() { return wireSkipCounter_; }
  // Cut frames the encoder's waiting queue shed or refused.
  HotPathCounter& handoffShedCounter() { return encoder_->pendingShedCounter(); }

  // --- backdrop stills ---
  // Main: the capture's still cache; the session binds it with the capture.
  void bindBackdropCache(std::shared_ptr<HostBackdropCache> cache) {
    requireOn(main_);
    stills_->bindCache(std::move(cache));
  }
  PipelineBackdropStills& backdropStills() { return *stills_; }
  // Any thread: what changed since the client's still is no longer known.
  void invalidateBackdropLedger(const std::string& reason) { notebook_->invalidateLedger(reason); }
  void clearNotebook(const std::string& reason) { notebook_->clear(reason); }
  const DirtyNotebook& notebook() const { return *notebook_; }

  // --- statistics ---
  // Main, once a second: drains the second's counters, adds it to the session totals and
  // runs the once-a-second policies (pacing relaxation, the periodic key frame).
  PipelinePerfSecond takePerfSecond();
  // Main: the pipeline's totals as the client or desk leaves.
  void logSessionEnd();
  SessionPerfTotals sessionPerf() const { return perf_.totals; }
  PipelinePerf& perf() { return perf_; }

 private:
  struct Token {};

 public:
  HostClientPipeline(Token, HostClientID id, RateControlProfile profile, std::shared_ptr<H265Encoder> encoder,
                     Executor& main, Callbacks callbacks);

 private:
  static Task<void> runStart(std::weak_ptr<HostClientPipeline> weak, bool sendGeometry);
  void noteRepaint();
  // Build the parts, with callbacks that hold the pipeline weakly.
  void makeViewport(QueueFactory& queues);
  void makeBackdropStills(QueueFactory& queues);
  void refreshPeepAfterAck();
  // Whether the notebook lets a pan re-crop at `origin` go (consumes a forced encode).
  bool skipPanRecrop(Point origin);
  void reportFirstFrameSize(int sourceWidth, int sourceHeight, int cropWidth, int cropHeight);
  Size cropDisplaySize() const;
  void failStart(const std::string& description);
  void applyBitrateCeiling();
  void applyOpeningBitrate();
  bool absorbKeyframeAsk(std::optional<double> have);
  void askAndForce();
  void answerFromHeldPicture();
  void coalescedAskTimer(double askedAt);
  void heldAskCheck(std::uint64_t serial);
  void scheduleHeldAskCheck(double seconds);
  void clearClientAsk();
  // Completes every reconfiguration issued after the stream started.
  void reconfigure(int width, int height, bool force, std::string reason, std::function<void()> done);
  void scheduleEncoderRelease();
  // The viewport's side.
  void recropLatestFrame(Point origin);
  void queueOpeningFrame();
  void clearPanRecrops();
  void commitPanGeometry(Point origin, const DisplayInfo& display);
  void applyViewportSize(const PipelineViewport::CaptureSize& chosen, Size displaySize, bool changed);
  void completeResize(int width, int height, const std::string& reason, std::optional<std::string> failure);
  void reconfigureForSize(int width, int height, std::string reason);
  void handleEncodedFrame(const VideoFrameData& frame);
  void noteEncodeDuration(double ms);
  double now() const { return main_.clock().monotonicNow(); }
  std::optional<DisplayInfo> display() const {
    return callbacks_.getDisplayInfo ? callbacks_.getDisplayInfo() : std::nullopt;
  }

  std::shared_ptr<H265Encoder> encoder_;
  Executor& main_;
  const Callbacks callbacks_;
  PipelinePerf perf_;
  const std::shared_ptr<DirtyNotebook> notebook_;
  std::shared_ptr<PipelineViewport> viewport_;
  std::shared_ptr<PipelineBackdropStills> stills_;
  const double attachedAt_;
  PipelineFrameGate gate_;

  std::atomic<bool> streamingActive_{false};
  // Set by the first cut frame, so that only that one wakes the main executor to show its sizes.
  std::atomic<bool> reportedFirstFrameSize_{false};

  TimerHandle encoderReleaseWork_;
  bool encoderReleasePending_ = false;

  mutable std::mutex timingLock_;
  double lastCropMsValue_ = 0;
  double lastEncodeMsValue_ = 0;
  HotPathCounter wireSkipCounter_;

  // The stream's clock, which re-crops continue.
  mutable std::mutex pipelinePTSLock_;
  MediaTime pipelinePTS_ = MediaTime::invalid();
  MediaTime pipelineFrameDuration_ = MediaTime::invalid();

  // Rate (main).
  VideoRateController rateController_;
  int currentBitrateKbps_ = 0;
  std::optional<double> lastLinkRttMs_;
  std::optional<double> lastLinkCapacityBps_;
  bool relayPathActive_ = false;

  // Key-frame asks (main).
  bool hasPendingCoalescedKeyframe_ = false;
  struct KeyframeResolution {
    double pts = 0;
    bool delivered = false;
    double at = 0;
  };
  std::optional<KeyframeResolution> keyframeResolution_;
  std::optional<double> heldKeyframeAsk_;
  // Only the check scheduled for the ask now held may answer it.
  std::uint64_t heldAskSerial_ = 0;
  std::deque<double> encoderRebuilds_;
  bool encoderRebuildPending_ = false;

  mutable std::mutex keyFrameLock_;
  double clientKeyFrameRequestAt_ = 0;
  std::int64_t clientKeyFrameAsks_ = 0;
  std::int64_t sessionKeyframeRequests_ = 0;
  double lastEncodedFrameAt_ = 0;
  double lastKeyFrameAt_ = 0;
  double lastKeyFrameRequestAt_ = 0;
  std::int64_t repaintsSinceKeyframe_ = 0;
  double lastKeyFramePTS_ = -1e300;
  std::int64_t lastKeyFrameBytes_ = 0;
  std::int64_t sessionKeyframesEmitted_ = 0;
  double streamReadyAt_ = 0;
  double streamStartSckMs_ = 0;
  double streamStartVtMs_ = 0;
  double streamStartVtBuildMs_ = 0;
  bool loggedFirstPicture_ = false;
  std::int64_t encodedFrames_ = 0;
  std::int64_t videoBytes_ = 0;
};

}  // namespace tavrel
