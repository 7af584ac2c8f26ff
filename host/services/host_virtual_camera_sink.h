#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/executor.h"
#include "host/ports/media_services.h"
#include "platform/camera/camera_graph.h"
#include "platform/video/decoder_backend.h"

namespace tavrel {

class H265Decoder;
class PictureScaler;

// Feeds the virtual camera: while armed, the owner's HEVC camera frames are decoded, fitted to
// the size its readers agreed on and shown; the computer's own camera is fitted and shown the
// same way. Tells its owner whether anybody reads the camera (`onDemandChanged`) and asks the
// camera client for a key frame after a gap (at most every 0.25 s) or a frame that does not
// decode. Everything runs on its own queue; the public operations post there.
class HostVirtualCameraSink final : public HostCameraSink, public std::enable_shared_from_this<HostVirtualCameraSink> {
 public:
  static constexpr double reorderKeyframeInterval = 0.25;
  // Frames announced outside these sides are refused before decoding.
  static constexpr int minSide = 16;
  static constexpr int maxSide = 4096;

  struct Environment {
    std::unique_ptr<SerialExecutor> queue;
    // Makes the decoder's queue; outlives the sink.
    QueueFactory& queues;
    const Clock& clock;
    std::shared_ptr<DecoderBackend> decoder;
    // Our camera in the graph; none when it could not be published.
    std::shared_ptr<VirtualCameraNode> camera;
  };
  static std::shared_ptr<HostVirtualCameraSink> make(Environment environment);
  ~HostVirtualCameraSink() override;

  void arm() override;
  void stop() override;
  void feed(const VideoFrameData& frame) override;
  bool isAwaitingKeyframe() const override;
  void setStatusMessage(const std::string& message) override;
  void feedLocal(const std::shared_ptr<const PixelBuffer>& frame) override;
  void noteReorderGap() override;

  // For tests, on the queue's side (sync): armed, and whether readers are streaming.
  bool isArmed();
  bool hasDemand();

 private:
  explicit HostVirtualCameraSink(Environment environment);
  void observeCamera();
  void armOnQueue();
  void stopOnQueue();
  void show(const std::shared_ptr<const PixelBuffer>& picture);
  void stateChanged(const VirtualCameraState& state);
  void fail(const std::string& reason);

  std::unique_ptr<SerialExecutor> queue_;
  QueueFactory& queues_;
  const Clock& clock_;
  std::shared_ptr<DecoderBackend> decoderBackend_;
  std::shared_ptr<VirtualCameraNode> camera_;
  std::unique_ptr<PictureScaler> scaler_;
  // Read from any thread (isAwaitingKeyframe); replaced on the queue.
  std::atomic<std::shared_ptr<H265Decoder>> decoder_;
  // On the queue.
  bool armed_ = false;
  bool demand_ = false;
  bool cameraSeen_ = false;
  VirtualCameraState state_;
  std::optional<double> lastKeyframeAsk_;
  std::uint64_t reorderGaps_ = 0;
  // The last refused size, so a run of refusals is one log line.
  std::atomic<std::uint64_t> refusedSize_{0};
};

}  // namespace tavrel
