#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/executor.h"
#include "base/timer.h"
#include "core/models/video_frame_data.h"
#include "platform/video/decoder_backend.h"
#include "platform/video/media_time.h"
#include "platform/video/pixel_buffer.h"

namespace tavrel {

// Why a frame could not be prepared or decoded; `status` is the session's code.
struct H265DecoderError {
  enum class Kind : std::uint8_t {
    formatDescriptionCreationFailed,
    sessionCreationFailed,
    blockBufferCreationFailed,
    sampleBufferCreationFailed,
    decodingFailed,
    notConfigured,
  };

  Kind kind = Kind::notConfigured;
  std::int32_t status = 0;  // not used by notConfigured

  static H265DecoderError formatDescriptionCreationFailed(std::int32_t status) {
    return {Kind::formatDescriptionCreationFailed, status};
  }
  static H265DecoderError sessionCreationFailed(std::int32_t status) { return {Kind::sessionCreationFailed, status}; }
  static H265DecoderError blockBufferCreationFailed(std::int32_t status) {
    return {Kind::blockBufferCreationFailed, status};
  }
  static H265DecoderError sampleBufferCreationFailed(std::int32_t status) {
    return {Kind::sampleBufferCreationFailed, status};
  }
  static H265DecoderError decodingFailed(std::int32_t status) { return {Kind::decodingFailed, status}; }
  static H265DecoderError notConfigured() { return {Kind::notConfigured, 0}; }

  // The text offered to users, e.g. "Decode failed (-13005)".
  std::string errorDescription() const;
  // For log lines (%@).
  std::string description() const { return errorDescription(); }
  bool operator==(const H265DecoderError&) const = default;
};

// Turns received HEVC frames back into pictures.
//
// The session is built from the parameter sets that ride on key frames and rebuilt only when
// they change. At most 8 frames are inside the session at once; later ones wait, oldest first,
// and a backlog of 33 waiting frames (beyond an announced burst) is cut back to its key frames.
// After a loss, a failure or a resume the decoder waits for a key frame: it drops frames that
// cannot decode and asks its owner (onNeedKeyframe) for one, at most once per 0.5 s for drops.
//
// Threads:
//   - decode(), reset(), the background/foreground calls, pokeKeyframeWaitIfStalled(),
//     expectBurst() and the readers are safe from any thread and never wait for decoding;
//   - the serial queue "quolm.tavrel.decoder" owns the session: building it, submitting
//     frames, tearing it down, and the once-a-second diagnostics line;
//   - the session's output thread answers frames and may start waiting ones.
// Frames enter the session in the order they were admitted. The callbacks run on whichever
// of these threads reached them (onDecodeDropped on the caller of decode(), onDecodedFrame on
// the output thread, the others on any); they must not call reset() expecting it to have run.
//
// Times (key-frame times aside, which are presentation times) are seconds of the clock's
// monotonic time.
class H265Decoder final : public std::enable_shared_from_this<H265Decoder> {
 public:
  static constexpr std::int64_t maxFramesInFlight = 8;
  static constexpr std::int64_t saturationPendingFrames = 33;
  static constexpr double keyframeRequestInterval = 0.5;
  static constexpr double diagnosticsInterval = 1.0;

  struct Callbacks {
    std::function<void(std::shared_ptr<const PixelBuffer>, MediaTime, const VideoFrameData&)> onDecodedFrame;
    std::function<void(const H265DecoderError&)> onError;
    std::function<void()> onNeedKeyframe;
    std::function<void()> onDecodeSubmitted;
    std::function<void()> onDecodeDropped;
  };

  // `queues` makes the decoder queue; `clock` times the key-frame requests and waits and
  // drives nothing else (the diagnostics timer runs on the queue's own clock).
  static std::shared_ptr<H265Decoder> make(std::shared_ptr<DecoderBackend> backend, QueueFactory& queues,
                                           const Clock& clock = Clock::system());
  // Lets the session finish the frames inside it, then ends it.
  ~H265Decoder();

  H265Decoder(const H265Decoder&) = delete;
  H265Decoder& operator=(const H265Decoder&) = delete;

  // Set before decoding starts (a later call is safe and takes effect for the next callback).
  void setCallbacks(Callbacks callbacks);
  Callbacks callbacks() const { return *callbacks_.load(); }

  // Admits one received frame.
  void decode(VideoFrameData frameData);
  // Forgets all stream state and tears the session down on the decoder queue; `then` runs
  // there when done. With `then`, the frames inside the session are let finish first (their
  // failures are not reported).
  void reset(std::move_only_function<void()> then = {});
  // The owner went to the background: failures are not reported and any wait ends.
  void noteEnteredBackground();
  // Clears the queues, tears the session down and waits for a key frame; calls
  // onNeedKeyframe on the caller's thread.
  void prepareForForegroundResume();
  // While waiting for a key frame, asks again, at most once per 0.5 s.
  void pokeKeyframeWaitIfStalled();
  // About `frames` frames will arrive at once: their waiting does not count for saturation.
  void expectBurst(std::int64_t frames);

  bool isAwaitingKeyframe() const;
  // Seconds since the current wait began; none when not waiting.
  std::optional<double> keyframeWaitAge() const;
  // Newest presentation time of a key frame handed to decode(); -infinity when none.
  double newestKeyframeReceived() const;
  // When the last wait ended; 0 when none has.
  double keyframeWaitEndedAt() const;
  // Frames taken into the session (or on their way to it) and not yet answered, and frames
  // waiting for a free slot; both 0 once everything admitted has been settled.
  std::int64_t framesInFlight() const;
  std::size_t framesWaiting() const;

 private:
  struct Token {};

 public:
  H265Decoder(Token, std::shared_ptr<DecoderBackend> backend, QueueFactory& queues, const Clock& clock);

 private:
  struct FrameContext;
  // A frame taken into a slot, waiting for its queue step. `epoch` names the slot count it
  // was taken under: reset() and prepareForForegroundResume() start a new count, and slots of
  // an older one are not given back into it.
  struct Submission {
    VideoFrameData frame;
    std::uint64_t epoch = 0;
  };
  struct WaitSummary {
    double ms = 0;
    std::string reason;
    std::int64_t dropped = 0;
    std::int64_t asks = 0;
    std::int64_t behind = 0;
  };

  double now() const { return clock_.monotonicNow(); }
  std::shared_ptr<const Callbacks> loadCallbacks() const { return callbacks_.load(); }

  // Locked helpers.
  void startWaitLocked(const char* reason);
  std::optional<WaitSummary> endWaitLocked();
  void clearStreamLocked();
  // Queues a frame for the session in admission order; the caller posts one step for it.
  void enqueueLocked(VideoFrameData frame);

  void postQueueStep();
  void releaseSlot(std::uint64_t epoch);
  // Decoder queue.
  void queueStep(Submission submission);
  std::optional<H265DecoderError> buildSession(const std::vector<Bytes>& parameterSets);
  std::optional<H265DecoderError> handToSession(const std::shared_ptr<FrameContext>& context);
  void blocked(const VideoFrameData& frame, bool heldBack, std::uint64_t epoch);
  void preparationFailure(const H265DecoderError& error, const VideoFrameData& frame, std::uint64_t epoch);
  void teardownSession();
  void diagnosticsTick();
  // Output thread.
  void handleOutput(FrameContext& context, VideoStatus status, std::optional<DecodedPicture> picture);

  const std::shared_ptr<DecoderBackend> backend_;
  const Clock& clock_;
  std::atomic<std::shared_ptr<const Callbacks>> callbacks_;

  // Only on the decoder queue (and the destructor).
  std::unique_ptr<DecoderSession> decompressionSession_;
  std::optional<HevcFormatDescription> formatDescription_;
  std::vector<Bytes> lastParameterSets_;
  bool isConfigured_ = false;

  mutable std::mutex stateLock_;
  // Under stateLock_.
  std::int64_t inFlight_ = 0;
  std::deque<VideoFrameData> pendingFrames_;
  std::deque<Submission> readyFrames_;
  std::uint64_t slotEpoch_ = 0;
  std::int64_t burstRemaining_ = 0;
  std::int64_t burstHeld_ = 0;
  bool waitingForKeyframe_ = false;
  bool suspended_ = false;
  bool draining_ = false;
  double lastDecodedKeyframeTime_ = -std::numeric_limits<double>::infinity();
  double newestKeyframeReceived_ = -std::numeric_limits<double>::infinity();
  double lastKeyframeWaitRequestAt_ = 0;
  double keyframeWaitArmedAt_ = 0;
  std::string keyframeWaitReason_;
  std::int64_t keyframeWaitDroppedSinceArm_ = 0;
  std::int64_t keyframeWaitAsksSinceArm_ = 0;
  bool keyframeAcceptedForWait_ = false;
  std::int64_t keyframeWaitPassedBehindKeyframe_ = 0;
  std::int64_t diagSubmitted_ = 0;
  std::int64_t diagCompleted_ = 0;
  std::int64_t diagVTFail_ = 0;
  std::int64_t diagPrepFail_ = 0;
  std::int64_t diagBlocked_ = 0;
  std::int64_t diagSaturatedDrop_ = 0;
  std::int64_t diagKeyframeWaitDrop_ = 0;
  std::int64_t diagKeyframeWaitRequests_ = 0;
  double keyframeWaitEndedAt_ = 0;

  // Last: the timer goes before the queue, the queue before everything its steps touch.
  std::unique_ptr<SerialExecutor> decoderQueue_;
  std::unique_ptr<RepeatingTimer> diagnosticsTimer_;
};

}  // namespace tavrel
