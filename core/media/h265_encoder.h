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

#include "base/clock.h"
#include "base/executor.h"
#include "core/logging/hot_path_counter.h"
#include "core/models/video_frame_data.h"
#include "platform/video/encoder_backend.h"
#include "platform/video/encoder_session_rules.h"
#include "platform/video/media_time.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video/video_status.h"

namespace tavrel {

// Why an encoder operation failed; `status` is the session's code in decimal.
struct H265EncoderError {
  enum class Kind : std::uint8_t { sessionCreationFailed, configurationFailed, preparationFailed, encodingFailed };

  Kind kind = Kind::encodingFailed;
  std::string property;  // configurationFailed only: the property's name
  std::int32_t status = 0;

  static H265EncoderError sessionCreationFailed(std::int32_t status) { return {Kind::sessionCreationFailed, {}, status}; }
  static H265EncoderError configurationFailed(std::string property, std::int32_t status) {
    return {Kind::configurationFailed, std::move(property), status};
  }
  static H265EncoderError preparationFailed(std::int32_t status) { return {Kind::preparationFailed, {}, status}; }
  static H265EncoderError encodingFailed(std::int32_t status) { return {Kind::encodingFailed, {}, status}; }

  // The text offered to users, e.g. "Encode failed (-12903)".
  std::string description() const;
  bool operator==(const H265EncoderError&) const = default;
};

// Turns captured screen pictures into a low-latency HEVC stream of VideoFrameData records.
//
// Threads:
//   - callers (the pipeline's crop, the main actor) submit frames and change settings; only
//     configure() and pause() wait, for the encoder queue;
//   - the serial queue "quolm.tavrel.encoder" builds the compression session, sets its
//     properties and tears it down;
//   - frames reach the session without a hop of their own: a frame that finds a free
//     in-flight slot is handed to the session by the thread that submits it, and a waiting
//     frame by the session's output thread as the frame before it is answered;
//   - the session's output thread runs the callbacks.
// Every session build, pause and stop starts a new generation. Every frame and every output
// carries the generation it began under and does nothing once a newer one exists (a buffer
// it holds still goes back to the pool); a frame of an older generation never reaches a
// newer session.
//
// At most 3 frames are in flight (taken into the encoder and not yet answered); owned frames
// beyond that wait, at most 12, the oldest shed first. A borrowed frame beyond that is shed,
// except while a key frame is in flight: then it waits as a copy in a pool buffer, at most
// 3 waiting. Frames enter the session in the order they were submitted: one thread at a
// time hands frames to it, in that order.
//
// The callbacks run on the session's output thread (onError also on the thread handing a
// frame over when the session refuses it). They must not call configure()
// or pause(): those wait for the encoder queue, which may be waiting for the very handler
// that is running. configureAsync() is the way to rebuild from onError.
class H265Encoder final : public std::enable_shared_from_this<H265Encoder> {
 public:
  static constexpr std::int64_t minimumBitrate = 150'000;
  static constexpr double minimumEncodeScale = 0.25;
  static constexpr std::int64_t ceilingBitrateFloor = 4'000'000;
  static constexpr std::int32_t ownKeyFrameIntervalFrames = 600;
  static constexpr double ownKeyFrameIntervalSeconds = 10.0;
  static constexpr std::int32_t longKeyFrameIntervalFrames = 18'000;
  static constexpr double longKeyFrameIntervalSeconds = 300.0;
  static constexpr std::int32_t defaultExpectedFrameRate = 60;
  static constexpr double dataRateBurstFactor = 1.5;
  static constexpr double dataRateBurstFactorUnderPolicy = 2.5;

  static constexpr int maxFramesInFlight = 3;
  static constexpr std::size_t maxWaitingFrames = 12;
  // A 1080p key frame costs about five frame intervals at 60 frames a second on 4 cores (the
  // three in flight and these cover it); shedding the frames captured meanwhile stopped the
  // picture at every key frame, a client's or the session's periodic one.
  static constexpr std::size_t maxWaitingDuringKeyFrame = 3;
  static constexpr int poolSize = 15;
  static constexpr double defaultFrameDuration = 1.0 / 60.0;
  static constexpr double deadSessionSeconds = 2.0;
  static constexpr std::int64_t deadSessionFrames = 20;
  static constexpr double hotPathLogInterval = 1.0;

  struct Dimensions {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const Dimensions&) const = default;
  };

  struct Callbacks {
    std::function<void(const VideoFrameData&)> onEncodedFrame;
    std::function<void(const H265EncoderError&)> onError;
    std::function<void(double)> onEncodeDurationMs;
  };

  using Completion = std::move_only_function<void(std::expected<void, H265EncoderError>)>;

  // `queues` makes the encoder queue; `clock` times the failure runs, the once-a-second log
  // lines and the step timings (monotonic time); `mainActor`, when given, tells the step
  // timings whether a caller waited on the main actor.
  static std::shared_ptr<H265Encoder> make(std::shared_ptr<EncoderBackend> backend, QueueFactory& queues,
                                           const Clock& clock = Clock::system(),
                                           const Executor* mainActor = nullptr);
  ~H265Encoder();

  H265Encoder(const H265Encoder&) = delete;
  H265Encoder& operator=(const H265Encoder&) = delete;

  // max(width x height x 4, 4000000).
  static std::int64_t ceilingBitrate(std::int64_t width, std::int64_t height);
  // The size a source is encoded at for a scale: even sides of at least 16 when scaled down,
  // the source itself for a scale of 1 or more.
  static Dimensions encodeDimensions(std::int32_t sourceWidth, std::int32_t sourceHeight, double scale);
  // Makes and discards a 16 x 16 session, so that the first real one starts quickly.
  static void warmUp(EncoderBackend& backend, const Clock& clock = Clock::system());

  // --- configuration ---
  // Builds the session for this source size and scale (waits for the encoder queue). A call
  // with an unchanged encode size only takes the new source size and keeps the generation.
  std::expected<void, H265EncoderError> configure(std::int32_t sourceWidth, std::int32_t sourceHeight,
                                                  double encodeScale);
  // The same on the encoder queue; `completion` runs there. `forceRebuild` builds a new
  // session even at the same size (after the session failed).
  void configureAsync(std::int32_t sourceWidth, std::int32_t sourceHeight, double encodeScale, bool forceRebuild,
                      Completion completion);
  // A stream of this source size is likely to start soon (or imminent: a viewer waits for it):
  // the backend may get ready for its first frames in the background, at the current frame
  // rate. Returns at once.
  void prepareAhead(std::int32_t sourceWidth, std::int32_t sourceHeight, double encodeScale,
                    PreparationUrgency urgency = PreparationUrgency::likely);
  void setExpectedFrameRate(std::int32_t framesPerSecond);
  void setTargetBitrate(std::int64_t bitsPerSecond);
  void resetTargetBitrate();
  void setPolicyCeilingBitrate(std::optional<std::int64_t> bitsPerSecond);
  void setHostOwnsKeyframeCadence(bool ownsCadence);

  // Set before frames are submitted (a later call is safe and takes effect for the next
  // callback).
  void setCallbacks(Callbacks callbacks);

  // --- readers ---
  Dimensions currentEncodeSize() const;
  Dimensions requestedEncodeSize() const;
  std::int64_t currentCeilingBitrate() const;
  std::int64_t currentEffectiveCeilingBitrate() const;
  std::int64_t currentBitrate() const;
  bool isRunning() const { return isRunning_.load(); }

  // --- running state ---
  void start();
  // Stops accepting frames, forgets waiting frames and keeps the session (waits for the queue).
  void pause();
  // Stops accepting frames and tears the session down (on the queue; returns at once). Once
  // the queue has run it, no callback runs any more: a pause() after it waits for that.
  void stop();
  // The next frame handed to the session becomes a key frame.
  void requestKeyFrame();

  // --- frames ---
  // A buffer of the current source size, in the backend's preferred layout, for the caller to
  // fill; null when there is no size. The pool keeps at most poolSize of them, made as they are
  // first needed.
  std::shared_ptr<PixelBuffer> checkoutBuffer();
  // Gives a buffer back; kept only when it has the pool's layout and the current source size,
  // and the pool holds fewer than poolSize.
  void recycleBuffer(std::shared_ptr<PixelBuffer> buffer);
  // Submits a buffer from checkoutBuffer(); the encoder owns it from here on.
  void encodeOwned(std::shared_ptr<PixelBuffer> pixelBuffer, MediaTime presentationTime, MediaTime duration,
                   double captureOriginX, double captureOriginY, double captureWidthPoints,
                   double captureHeightPoints);
  // Submits a buffer the caller keeps; it is only read, and dropped when 3 frames are in flight.
  void encodeBorrowed(std::shared_ptr<const PixelBuffer> pixelBuffer, MediaTime presentationTime, MediaTime duration,
                      double captureOriginX, double captureOriginY, double captureWidthPoints,
                      double captureHeightPoints);

  // Frames waiting for an in-flight slot.
  std::size_t waitingFrames() const;
  // Forgets the waiting frames (their buffers go back to the pool); frames in flight go on.
  void dropWaiting();

  // Frames shed from or refused by the waiting queue (with its depth), and frames the session
  // completed without a picture. The pipeline drains both.
  HotPathCounter& pendingShedCounter() { return pendingShedCounter_; }
  HotPathCounter& frameDropCounter() { return frameDropCounter_; }

 private:
  struct Token {};

 public:
  H265Encoder(Token, std::shared_ptr<EncoderBackend> backend, QueueFactory& queues, const Clock& clock,
              const Executor* mainActor);

 private:
  struct CaptureRect {
    double originX = 0;
    double originY = 0;
    double widthPoints = 0;
    double heightPoints = 0;
  };
  // A frame waiting for an in-flight slot (always an owned buffer).
  struct PendingEncode {
    std::shared_ptr<PixelBuffer> buffer;
    MediaTime presentationTime;
    MediaTime duration;
    CaptureRect capture;
  };
  // A frame taken into flight, waiting for the submitting thread.
  struct Submission {
    std::uint64_t generation = 0;
    std::shared_ptr<PixelBuffer> owned;
    std::shared_ptr<const PixelBuffer> borrowed;
    MediaTime presentationTime;
    MediaTime duration;
    CaptureRect capture;
  };
  struct KeyFrameInterval {
    std::int32_t frames;
    double seconds;
  };

  double now() const { return clock_.monotonicNow(); }

  // Encoder queue steps (h265_encoder.cpp).
  std::expected<void, H265EncoderError> buildStep(std::int32_t sourceWidth, std::int32_t sourceHeight,
                                                  double scale, bool force);
  void sameSizeUpdate(std::int32_t sourceWidth, std::int32_t sourceHeight, double scale);
  std::expected<void, H265EncoderError> applySessionProperties(EncoderSession& session);
  void pixelTransferStep(EncoderSession& session);
  VideoStatus bitrateStep(EncoderSession& session, std::int64_t bitsPerSecond, bool policyCeilingSet);
  void keyFrameStep(EncoderSession& session, KeyFrameInterval interval);
  void drainStep(bool keepSession);
  void logEncoderIdentity(EncoderSession& session, std::optional<VideoStatus> refusedLowLatency);
  template <class Work>
  auto timedSync(const char* name, Work&& work);
  // Runs `step` on the queue with the encoder held weakly, only while a session is live.
  void postSessionStep(std::move_only_function<void(H265Encoder&, EncoderSession&)> step);

  // Locked helpers.
  std::int64_t currentBitrateLocked() const;
  KeyFrameInterval keyFrameIntervalLocked() const;
  void recycleLocked(std::shared_ptr<PixelBuffer> buffer);

  // Encode path (h265_encoder_encode.cpp).
  bool hasSourceSizeLocked(const PixelBuffer& buffer) const;
  // Moves waiting frames into free slots, oldest first; answers how many it moved.
  int startWaitingLocked();
  // Hands the frames taken into flight to the session, in order, unless another thread is
  // doing so already (that one takes these too).
  void submitReady();
  void submit(Submission frame, std::shared_ptr<EncoderSession> session);
  void handleOutput(VideoStatus status, std::optional<EncodedSample> sample, double submittedAt,
                    std::uint64_t generation, const CaptureRect& capture, std::shared_ptr<PixelBuffer> owned);
  void deliver(EncodedSample sample, const CaptureRect& capture, Dimensions size);
  void handleEncodeFailure(VideoStatus status);
  void finishFrame(std::shared_ptr<PixelBuffer> owned, std::uint64_t generation);
  void noteSizeMismatch(int gotWidth, int gotHeight);
  void reportError(const H265EncoderError& error);
  std::shared_ptr<const Callbacks> callbacks() const { return callbacks_.load(); }

  const std::shared_ptr<EncoderBackend> backend_;
  // The backend's preferred layout: the pool's buffers have it, so crops need no conversion.
  const PixelFormat poolFormat_;
  const Clock& clock_;

  // Only on the encoder queue.
  std::shared_ptr<EncoderSession> compressionSession_;
  std::optional<std::string> loggedEncoderIdentity_;

  // The session's key-frame placement, followed frame by frame as frames are submitted, so
  // that the encoder knows when a key frame is on its way. The submitting thread and the
  // encoder queue's property steps share it; the lock is never held while calling out.
  std::mutex planLock_;
  EncoderSessionRules keyFramePlan_;

  // Read on every thread without the lock. The generation changes only under stateLock_
  // together with the fields it guards, so a reader holding the lock sees both agree.
  std::atomic<bool> isRunning_{false};
  std::atomic<bool> forceNextKeyFrame_{false};
  std::atomic<std::uint64_t> sessionGeneration_{0};
  std::atomic<bool> hasSession_{false};
  std::atomic<std::shared_ptr<const Callbacks>> callbacks_;

  mutable std::mutex stateLock_;
  // Under stateLock_.
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t sourceWidth_ = 0;
  std::int32_t sourceHeight_ = 0;
  double encodeScale_ = 1.0;
  std::int32_t requestedWidth_ = 0;
  std::int32_t requestedHeight_ = 0;
  std::int64_t inFlight_ = 0;
  std::optional<std::int64_t> targetBitrateOverride_;
  std::optional<std::int64_t> policyCeilingBitrate_;
  bool hostOwnsKeyframeCadence_ = false;
  std::int32_t expectedFrameRate_ = defaultExpectedFrameRate;
  std::optional<double> invalidSessionRunStartedAt_;
  std::int64_t invalidSessionRunFrames_ = 0;
  double lastSoftFailLogAt_;
  std::int64_t softFailsSinceLog_ = 0;
  double lastSizeMismatchLogAt_;
  std::int64_t sizeMismatchesSinceLog_ = 0;
  std::deque<PendingEncode> pendingQueue_;
  // Frames taken into flight, in the order they must enter the session. Only the thread that
  // set `submitting_` takes them out, so frames keep their order even when two threads submit
  // at once.
  std::deque<Submission> readyQueue_;
  bool submitting_ = false;
  // The built session frames of the current generation go to; none during a build and after
  // a stop.
  std::shared_ptr<EncoderSession> liveSession_;
  std::vector<std::shared_ptr<PixelBuffer>> freeBuffers_;

  // Key frames submitted and not yet answered or dropped (any thread).
  const std::shared_ptr<std::atomic<int>> keyFramesInFlight_ = std::make_shared<std::atomic<int>>(0);

  HotPathCounter pendingShedCounter_;
  HotPathCounter frameDropCounter_;

  // Last: destroyed first, so no step of it runs while the fields above go away.
  const Executor* mainActor_;
  std::unique_ptr<SerialExecutor> encoderQueue_;
};

}  // namespace tavrel
