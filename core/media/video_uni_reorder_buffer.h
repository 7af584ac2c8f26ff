#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/byte_buffer.h"
#include "base/clock.h"
#include "base/executor.h"
#include "core/models/video_frame_data.h"
#include "core/protocol/tavrel_message_type.h"

namespace tavrel {

// Puts video frames that arrive on separate streams back into sequence order.
//
// The owner numbers the streams in the order it accepts them; every number ends either as a
// frame (handleFrameBody) or as a slot without one (resolveSlot). Frames are released strictly
// in number order. A missing number is waited for a bounded time (50 ms; 2 s while the
// decoder side awaits a key frame; 8 s in hold-until-resolved mode) and skipped when the wait
// runs out or too much piles up behind it; every skip is logged and reported.
//
// Every step runs on the buffer's own serial queue; the public calls only queue work (the
// setters and heldGapAge() take a short lock). Handlers, the provider and the announcer run on
// that queue, never under the lock; a handler must not block it long, since the gap timers run
// there too. Queued steps hold the buffer weakly. There is no reset: start over with a new
// buffer. Times are seconds of the clock's monotonic time.
class VideoUniReorderBuffer final : public std::enable_shared_from_this<VideoUniReorderBuffer> {
 public:
  static constexpr double maxReorderWait = 0.05;
  static constexpr double maxReorderWaitAwaitingKeyframe = 2.0;
  static constexpr double unresolvedSlotBackstop = 8.0;
  static constexpr std::size_t maxPendingDepth = 32;
  static constexpr std::size_t maxPendingDepthAwaitingKeyframe = 256;
  static constexpr std::size_t maxPendingDepthHoldingUntilResolved = 1024;
  // Picture bytes held behind a gap; past this the gap is skipped whatever the depth.
  static constexpr std::size_t maxPendingBytes = 16 << 20;

  // `expecting` is `videoFrame` or `cameraFrame` (any other kind accepts nothing).
  static std::shared_ptr<VideoUniReorderBuffer> make(TavrelMessageType expecting, std::string queueLabel,
                                                     std::string logLabel, QueueFactory& queues,
                                                     const Clock& clock = Clock::system());

  VideoUniReorderBuffer(const VideoUniReorderBuffer&) = delete;
  VideoUniReorderBuffer& operator=(const VideoUniReorderBuffer&) = delete;

  void setFrameHandler(std::function<void(VideoFrameData)> handler);
  // Told the byte count (body plus its kind byte) of every accepted frame.
  void setBytesHandler(std::function<void(std::int64_t)> handler);
  // Told after every gap skip.
  void setReorderGapHandler(std::function<void()> handler);
  // Whether the decoder side awaits a key frame.
  void setAwaitingKeyframeProvider(std::function<bool()> provider);
  // Hold-until-resolved mode: gaps are waited for up to 8 s.
  void setHoldsUntilResolved(bool holds);
  // Told how many frames a pass is about to release, when 2 or more.
  void setReleaseAnnouncer(std::function<void(std::int64_t)> announcer);
  // Picture bytes held behind a gap before it is skipped (maxPendingBytes unless set): an owner
  // that also holds frames while it reads them keeps the two within one bound.
  void setMaxPendingBytes(std::size_t bytes) { pendingByteLimit_.store(bytes, std::memory_order_relaxed); }

  // Seconds since the open gap began, in hold-until-resolved mode; none otherwise.
  std::optional<double> heldGapAge() const;

  // One stream's bytes after its kind byte: an encoded frame message.
  void handleFrameBody(ByteBuffer body, std::uint64_t sequence);
  // A stream that carries no frame (another kind, or a failed read).
  void resolveSlot(std::uint64_t sequence);
  // Numbering restarts at a known point: everything below `sequence` is settled.
  void start(std::uint64_t sequence);
  // Frames numbered below `sequence` belong to a closed connection: released without being
  // handed on. Never lowers the floor.
  void discardReleases(std::uint64_t below);

 private:
  struct Token {};

 public:
  VideoUniReorderBuffer(Token, TavrelMessageType expecting, std::string queueLabel, std::string logLabel,
                        QueueFactory& queues, const Clock& clock);

 private:
  struct Handlers {
    std::function<void(VideoFrameData)> frame;
    std::function<void(std::int64_t)> bytes;
    std::function<void()> gap;
    std::function<bool()> awaitingKeyframe;
    std::function<void(std::int64_t)> announcer;
  };
  struct Skip {
    std::uint64_t from = 0;  // first skipped slot
    std::uint64_t to = 0;    // first slot after the skipped ones
    double at = 0;
  };

  double now() const { return clock_.monotonicNow(); }
  Handlers handlers() const;
  bool awaitingKeyframe(const Handlers& handlers) const;
  // Runs `step` on the queue while the buffer exists.
  void post(std::move_only_function<void(VideoUniReorderBuffer&)> step);

  // Queue steps.
  void decodeStep(const ByteBuffer& body, std::uint64_t sequence);
  void settleOther(std::uint64_t sequence);
  void insertFrame(VideoFrameData frame, std::uint64_t sequence);
  void releasePass();
  void clearGap();
  void armGapTimer();
  void depthCheck();
  void skipGap(const char* reason);

  const TavrelMessageType expecting_;
  const std::string logLabel_;
  const Clock& clock_;

  mutable std::mutex lock_;
  // Under lock_.
  Handlers handlers_;
  bool holdsUntilResolved_ = false;
  double heldGapOpenedAt_ = 0;

  // Only on the queue.
  std::uint64_t lowWatermark_ = 0;
  std::map<std::uint64_t, VideoFrameData> pendingFrames_;
  std::size_t pendingBytes_ = 0;  // picture bytes in pendingFrames_
  std::atomic<std::size_t> pendingByteLimit_{maxPendingBytes};  // set from any thread
  std::set<std::uint64_t> resolvedOther_;
  std::uint64_t relaxedDepthUntil_ = 0;
  std::optional<TimerHandle> reorderTimeoutWorkItem_;
  std::optional<Skip> lastSkip_;
  double gapOpenedAt_ = 0;
  double gapBound_ = 0;
  bool gapHeldUntilResolved_ = false;
  std::uint64_t deliveryFloor_ = 0;

  // Last: destroyed first, so no step runs while the fields above go away.
  std::unique_ptr<SerialExecutor> queue_;
};

}  // namespace tavrel
