#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/linux/screen_frame_shaper.h"
#include "platform/capture/screen_capture.h"
#include "platform/screencast/screen_cast_source.h"

namespace tavrel {

class PipeWireScreenReceiver;

// A screen-cast session's failure as the capture reports it: the compositor's absence or its
// closing the session interrupts; a refusal fails the start.
CaptureError captureErrorOf(const CastFailure& failure);

// Where a compositor's screen casts are reached.
struct MutterCastPlace {
  std::string busAddress;      // empty: the session bus of the environment
  std::string pipewireRemote;  // empty: the session's PipeWire
};

// Starts the screen cast a stream reads, with the pointer drawn in or not; gives up early once
// `stopping` holds, and polls `wakeFd` (readable to cut a wait short) beside what it waits on.
using ScreenCastOpener = std::function<std::expected<std::unique_ptr<ScreenCastSource>, CastFailure>(
    bool embedCursor, const std::atomic<bool>* stopping, int wakeFd)>;

// See MutterScreenCapture. A worker thread of the stream's own starts the screen cast (the
// compositor's own session, or what an opener gives, e.g. a desktop portal's stream), watches
// it, paces delivery and converts the newest picture when its turn comes (pictures passed
// over are never converted).
class MutterCaptureStream final : public CaptureStream, public std::enable_shared_from_this<MutterCaptureStream> {
 public:
  // `connector` empty: the display is not the compositor's (start fails with kCaptureNoDisplay).
  MutterCaptureStream(MutterCastPlace place, std::string connector, CaptureDisplay display,
                      StreamConfiguration configuration, std::function<void(CaptureError)> onStopWithError);
  // A stream of the casts `opener` starts.
  MutterCaptureStream(ScreenCastOpener opener, CaptureDisplay display, StreamConfiguration configuration,
                      std::function<void(CaptureError)> onStopWithError);
  ~MutterCaptureStream() override;

  std::expected<void, CaptureError> addOutput(std::function<void(CaptureSample)> handler, Executor& queue) override;
  void start(CaptureCompletion done) override;
  void stop(CaptureCompletion done) override;
  void updateConfiguration(StreamConfiguration configuration, CaptureCompletion done) override;
  CaptureDisplay display() const override { return display_; }

 private:
  // What came since the last delivered picture: the newest picture itself waits in the
  // receiver (converted only when its turn comes), its changes and arrival here.
  struct Fresh {
    std::vector<DisplayRect> dirty;
    bool whole = false;
    double takenAt = 0;
  };

  void run(CaptureCompletion started);
  std::optional<CaptureError> open(bool embedCursor);
  void close();
  void noteFrame(const ReceivedScreenFrame& frame);
  // The newest picture, if there is one, is wholly new to the taker.
  void markWhole();
  void deliver(Fresh fresh, const StreamConfiguration& configuration);
  void report(const CaptureError& error);
  void wake();

  const MutterCastPlace place_;
  const std::string connector_;
  const ScreenCastOpener opener_;
  const CaptureDisplay display_;
  std::function<void(CaptureError)> onStopWithError_;
  int wakeFd_ = -1;

  // The worker's alone.
  std::unique_ptr<ScreenCastSource> session_;
  std::unique_ptr<PipeWireScreenReceiver> receiver_;
  ScreenFrameShaper shaper_;

  std::mutex mutex_;
  StreamConfiguration configuration_;
  std::optional<std::pair<StreamConfiguration, CaptureCompletion>> pendingUpdate_;
  std::function<void(CaptureSample)> output_;
  WeakExecutor outputQueue_;
  std::optional<Fresh> fresh_;
  std::optional<CaptureError> receiverEnded_;
  // The next picture is wholly new to the taker: the first of a session or of a configuration.
  bool wholeNext_ = true;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> reported_{false};
  std::atomic<bool> frameInFlight_{false};
  std::thread worker_;
};

}  // namespace tavrel
