#include "host/services/host_virtual_camera_sink.h"

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/media/h265_decoder.h"
#include "platform/camera/camera_picture_fit.h"
#include "platform/video/linux/picture_scaler.h"

namespace tavrel {

namespace {

std::uint64_t cameraSizeKey(int width, int height) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(width)) << 32 | static_cast<std::uint32_t>(height);
}

}  // namespace

std::shared_ptr<HostVirtualCameraSink> HostVirtualCameraSink::make(Environment environment) {
  std::shared_ptr<HostVirtualCameraSink> sink(new HostVirtualCameraSink(std::move(environment)));
  sink->observeCamera();
  return sink;
}

HostVirtualCameraSink::HostVirtualCameraSink(Environment environment)
    : queue_(std::move(environment.queue)),
      queues_(environment.queues),
      clock_(environment.clock),
      decoderBackend_(std::move(environment.decoder)),
      camera_(std::move(environment.camera)),
      scaler_(std::make_unique<PictureScaler>()) {}

HostVirtualCameraSink::~HostVirtualCameraSink() {
  if (camera_) camera_->observe(nullptr);
}

void HostVirtualCameraSink::observeCamera() {
  if (!camera_) return;
  // The graph tells of its readers on its own thread; the sink's state lives on its queue.
  camera_->observe([weak = weak_from_this(), queue = queue_.get()](const VirtualCameraState& state) {
    queue->post([weak, state] {
      if (auto self = weak.lock()) self->stateChanged(state);
    });
  });
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->stateChanged(self->camera_->state());
  });
}

void HostVirtualCameraSink::stateChanged(const VirtualCameraState& state) {
  requireOn(*queue_);
  state_ = state;
  const bool demand = state.streamingClients > 0;
  if (demand == demand_) return;
  demand_ = demand;
  if (onDemandChanged) onDemandChanged(demand);
}

void HostVirtualCameraSink::fail(const std::string& reason) {
  TavrelLogSink::emit("TavrelMac:camerasink %@", reason);
  if (onFailure) onFailure(reason);
}

void HostVirtualCameraSink::arm() {
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->armOnQueue();
  });
}

void HostVirtualCameraSink::armOnQueue() {
  requireOn(*queue_);
  if (!camera_ || !camera_->deviceID()) {
    const std::string tail = cameraSeen_ ? " PipeWire was restarted while Tavrel was running — on the computer, "
                                           "quit Tavrel and open it again."
                                         : " On the computer, start PipeWire (systemctl --user start pipewire "
                                           "wireplumber), then turn Camera on again.";
    fail("Tavrel Camera is not loaded on this computer." + tail);
    return;
  }
  cameraSeen_ = true;
  if (!decoder_.load()) {
    auto decoder = H265Decoder::make(decoderBackend_, queues_, clock_);
    H265Decoder::Callbacks callbacks;
    callbacks.onDecodedFrame = [weak = weak_from_this()](std::shared_ptr<const PixelBuffer> picture, MediaTime,
                                                         const VideoFrameData&) {
      auto self = weak.lock();
      if (!self) return;
      self->queue_->post([weak, picture = std::move(picture)] {
        if (auto again = weak.lock(); again && again->armed_) again->show(picture);
      });
    };
    callbacks.onNeedKeyframe = [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->onNeedKeyframe) self->onNeedKeyframe();
    };
    decoder->setCallbacks(std::move(callbacks));
    decoder_.store(std::move(decoder));
  }
  armed_ = true;
  lastKeyframeAsk_.reset();
  TavrelLogSink::emit("TavrelMac:camerasink armed — waiting for the first frame");
}

void HostVirtualCameraSink::stop() {
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->stopOnQueue();
  });
}

void HostVirtualCameraSink::stopOnQueue() {
  requireOn(*queue_);
  if (!armed_) return;
  armed_ = false;
  if (auto decoder = decoder_.exchange(nullptr)) decoder->reset();
  TavrelLogSink::emit("TavrelMac:camerasink stopped");
}

void HostVirtualCameraSink::feed(const VideoFrameData& frame) {
  // A size no camera sends is refused before it reaches the decoder, with one line for a run.
  if (frame.width < minSide || frame.height < minSide || frame.width > maxSide || frame.height > maxSide) {
    const auto key = cameraSizeKey(frame.width, frame.height);
    if (refusedSize_.exchange(key) != key) {
      TavrelLogSink::emit("TavrelMac:camerasink frame %dx%d refused — outside %d…%d", frame.width, frame.height,
                          minSide, maxSide);
    }
    return;
  }
  queue_->post([weak = weak_from_this(), frame] {
    auto self = weak.lock();
    if (!self || !self->armed_) return;
    if (auto decoder = self->decoder_.load()) decoder->decode(frame);
  });
}

bool HostVirtualCameraSink::isAwaitingKeyframe() const {
  const auto decoder = decoder_.load();
  return decoder && decoder->isAwaitingKeyframe();
}

void HostVirtualCameraSink::setStatusMessage(const std::string& message) {
  queue_->post([weak = weak_from_this(), message] {
    if (auto self = weak.lock(); self && self->camera_) self->camera_->setStatusMessage(message);
  });
}

void HostVirtualCameraSink::feedLocal(const std::shared_ptr<const PixelBuffer>& frame) {
  queue_->post([weak = weak_from_this(), frame] {
    if (auto self = weak.lock()) self->show(frame);
  });
}

void HostVirtualCameraSink::show(const std::shared_ptr<const PixelBuffer>& picture) {
  requireOn(*queue_);
  if (!camera_ || !picture) return;
  if (auto fitted = fitCameraPicture(picture, state_.width, state_.height, *scaler_)) camera_->present(std::move(fitted));
}

void HostVirtualCameraSink::noteReorderGap() {
  queue_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->armed_) return;
    ++self->reorderGaps_;
    const double now = self->clock_.monotonicNow();
    if (self->lastKeyframeAsk_ && now - *self->lastKeyframeAsk_ < reorderKeyframeInterval) return;
    self->lastKeyframeAsk_ = now;
    if (self->onNeedKeyframe) self->onNeedKeyframe();
  });
}

bool HostVirtualCameraSink::isArmed() {
  return queue_->sync([this] { return armed_; });
}

bool HostVirtualCameraSink::hasDemand() {
  return queue_->sync([this] { return demand_; });
}

}  // namespace tavrel
