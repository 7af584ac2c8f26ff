#include "host/capture/capture_surface_adapter.h"

#include "host/capture/screen_capture_error.h"

namespace tavrel {

std::shared_ptr<CaptureSurfaceAdapter> CaptureSurfaceAdapter::make(std::shared_ptr<tavrel::HostCaptureSurface> surface) {
  auto adapter = std::make_shared<CaptureSurfaceAdapter>(std::move(surface));
  std::weak_ptr<CaptureSurfaceAdapter> weak = adapter;
  // The closures are read when an event comes, so the session may set them after this.
  adapter->surface_->setOnSampleArrived([weak] {
    if (auto self = weak.lock(); self && self->onSampleArrived) self->onSampleArrived();
  });
  adapter->surface_->setOnCompleteFrame([weak] {
    if (auto self = weak.lock(); self && self->onCompleteFrame) self->onCompleteFrame();
  });
  adapter->surface_->setOnStreamFailed([weak](std::string text) {
    if (auto self = weak.lock(); self && self->onStreamFailed) self->onStreamFailed(text);
  });
  return adapter;
}

CaptureSurfaceAdapter::CaptureSurfaceAdapter(std::shared_ptr<tavrel::HostCaptureSurface> surface)
    : surface_(std::move(surface)) {}

CaptureFailure CaptureSurfaceAdapter::failure(const CaptureError& error) {
  using Kind = CaptureFailureKind;
  Kind kind = Kind::other;
  if (isCaptureError(error, ScreenCaptureError::noDisplay)) {
    kind = Kind::noDisplay;
  } else if (isCaptureError(error, ScreenCaptureError::notRunning)) {
    kind = Kind::notRunning;
  } else if (isCaptureError(error, ScreenCaptureError::permissionDenied)) {
    kind = Kind::permissionDenied;
  } else if (isCaptureError(error, ScreenCaptureError::startTimedOut)) {
    kind = Kind::startTimedOut;
  }
  return {kind, error.description};
}

void CaptureSurfaceAdapter::stop() { surface_->stop(); }

std::optional<std::uint32_t> CaptureSurfaceAdapter::preferredDisplayID() const { return surface_->preferredDisplayID; }

void CaptureSurfaceAdapter::setPreferredDisplayID(std::optional<std::uint32_t> displayID) {
  surface_->preferredDisplayID = displayID;
}

Task<CaptureStartResult> CaptureSurfaceAdapter::start() {
  auto keep = shared_from_this();
  Task<tavrel::HostCaptureSurface::Result> start = surface_->start();
  const auto result = co_await std::move(start);
  if (result) co_return CaptureStartResult{};
  co_return std::unexpected(failure(result.error()));
}

Task<void> CaptureSurfaceAdapter::waitForStartInFlight() {
  auto keep = shared_from_this();
  Task<bool> wait = surface_->waitForStartInFlight();
  const bool ended = co_await std::move(wait);
  (void)ended;
}

HostCaptureSurfacePort::StartState CaptureSurfaceAdapter::startState() {
  return {surface_->isStreaming(), surface_->isStarting()};
}

std::optional<std::uint32_t> CaptureSurfaceAdapter::streamedDisplayID() {
  if (!surface_->isStreaming()) return std::nullopt;
  const auto& display = surface_->capture().display();
  if (!display) return std::nullopt;
  return display->displayID;
}

void CaptureSurfaceAdapter::setFrameRate(std::optional<int> rate) { surface_->capture().setFrameRate(rate); }

void CaptureSurfaceAdapter::setShowsCursor(bool shows, std::function<void(bool)> completion) {
  surface_->capture().setShowsCursor(shows, std::move(completion));
}

void CaptureSurfaceAdapter::invalidateDisplayCache() { surface_->capture().invalidateDisplayCache(); }

Task<CaptureStartResult> CaptureSurfaceAdapter::resizeLiveStream(std::uint32_t displayID) {
  auto keep = shared_from_this();
  Task<ScreenCaptureService::Result> resize = surface_->capture().resizeLiveStream(displayID);
  const auto result = co_await std::move(resize);
  if (result) co_return CaptureStartResult{};
  co_return std::unexpected(failure(result.error()));
}

// The session's flag and the surface's own hold move together.
void CaptureSurfaceAdapter::holdFrames() {
  HostCaptureSurfacePort::holdFrames();
  surface_->holdFrames();
}

void CaptureSurfaceAdapter::releaseFrameHold() {
  HostCaptureSurfacePort::releaseFrameHold();
  surface_->releaseFrameHold();
}

void CaptureSurfaceAdapter::clearLatestFrame() { surface_->clearLatestFrame(); }

CapturedFrame CaptureSurfaceAdapter::latestFrame() {
  auto snapshot = surface_->latestFrameSnapshot();
  return {std::move(snapshot.frame), snapshot.presentationTime};
}

std::optional<HostCaptureSurfacePort::LiveGeometry> CaptureSurfaceAdapter::liveGeometry() {
  auto& capture = surface_->capture();
  if (!capture.stream() || !capture.display()) return std::nullopt;
  return LiveGeometry{capture.display()->displayID, capture.displaySizePoints(), capture.pointPixelScale()};
}

Subscription CaptureSurfaceAdapter::watchFrames(FrameWatcher watcher) {
  // The capture's own time goes with the picture.
  return surface_->subscribeFrames(
      [watcher = std::move(watcher)](const CaptureSample& sample, const std::optional<std::vector<Rect>>& dirty) {
        watcher({sample.imageBuffer, sample.presentationTime}, dirty);
      });
}

}  // namespace tavrel
