#include "host/services/host_graph_local_camera.h"

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

std::shared_ptr<HostGraphLocalCamera> HostGraphLocalCamera::make(Environment environment) {
  return std::shared_ptr<HostGraphLocalCamera>(new HostGraphLocalCamera(std::move(environment)));
}

HostGraphLocalCamera::HostGraphLocalCamera(Environment environment) : env_(std::move(environment)) {}

void HostGraphLocalCamera::start() {
  env_.controlQueue->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->feed_) return;
    self->wantsRunning_ = true;
    self->startReading();
  });
}

void HostGraphLocalCamera::stop() {
  env_.controlQueue->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->wantsRunning_ = false;
    if (!self->feed_) return;
    self->feed_.reset();
    TavrelLogSink::emit("TavrelMac:localcamera stopped");
  });
}

void HostGraphLocalCamera::unavailable(const std::string& reason) {
  TavrelLogSink::emit("TavrelMac:localcamera unavailable — %@", reason);
  wantsRunning_ = false;
  if (onUnavailable) onUnavailable(reason);
}

void HostGraphLocalCamera::startReading() {
  requireOn(*env_.controlQueue);
  if (!env_.cameraAuthorized || !env_.cameraAuthorized()) {
    unavailable("Tavrel needs camera access on this computer.");
    return;
  }
  LocalCameraCallbacks callbacks;
  callbacks.onPicture = [weak = weak_from_this()](std::shared_ptr<const PixelBuffer> picture) {
    if (auto self = weak.lock(); self && self->onFrame) self->onFrame(picture);
  };
  // A camera unplugged while read ends the read; it is reported as one that cannot be opened.
  callbacks.onEnded = [weak = weak_from_this()](const CameraGraphError& error) {
    auto self = weak.lock();
    if (!self) return;
    self->env_.controlQueue->post([weak, detail = describe(error)] {
      auto again = weak.lock();
      if (!again || !again->feed_) return;
      again->feed_.reset();
      TavrelLogSink::emit("TavrelMac:localcamera ended — %@", detail);
      again->unavailable("This computer’s camera could not be opened.");
    });
  };
  auto feed = env_.graph->openLocalCamera(env_.virtualCameraNodeName, std::move(callbacks));
  if (!feed) {
    unavailable(feed.error().kind == CameraGraphError::Kind::noCamera ? "This computer has no camera."
                                                                       : "This computer’s camera could not be opened.");
    return;
  }
  feed_ = std::move(*feed);
  TavrelLogSink::emit("TavrelMac:localcamera started — %@", feed_->cameraName());
}

}  // namespace tavrel
