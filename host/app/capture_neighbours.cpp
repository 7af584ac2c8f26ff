#include "host/app/capture_neighbours.h"

namespace tavrel {

Task<bool> PermissionNeighbour::probeScreenRecording() {
  // The coroutine keeps the permission service alive while it waits for the backend.
  auto permissions = permissions_;
  Task<bool> probe = permissions->probeScreenRecording();
  const bool works = co_await std::move(probe);
  co_return works;
}

std::shared_ptr<CaptureSurfaceNeighbour> CaptureSurfaceNeighbour::make(
    std::shared_ptr<tavrel::HostCaptureSurface> surface) {
  auto made = std::make_shared<CaptureSurfaceNeighbour>(std::move(surface));
  const std::weak_ptr<CaptureSurfaceNeighbour> weak = made;
  made->surface_->setOnSampleArrived([weak] {
    if (auto self = weak.lock(); self && self->onSampleArrived) self->onSampleArrived();
  });
  made->surface_->setOnCompleteFrame([weak] {
    if (auto self = weak.lock(); self && self->onCompleteFrame) self->onCompleteFrame();
  });
  made->surface_->setOnFrameFanOut([weak](const CaptureSample& sample, const std::optional<std::vector<Rect>>& dirty) {
    if (!sample.imageBuffer) return;
    if (auto self = weak.lock(); self && self->onFrameFanOut) self->onFrameFanOut(sample.imageBuffer, dirty);
  });
  made->surface_->setOnStreamFailed([weak](std::string reason) {
    if (auto self = weak.lock(); self && self->onStreamFailed) self->onStreamFailed(reason);
  });
  return made;
}

std::optional<std::uint32_t> CaptureSurfaceNeighbour::preferredDisplayID() const {
  if (!surface_->preferredDisplayID) return std::nullopt;
  return static_cast<std::uint32_t>(*surface_->preferredDisplayID);
}

void CaptureSurfaceNeighbour::setPreferredDisplayID(std::optional<std::uint32_t> displayID) {
  if (displayID) {
    surface_->preferredDisplayID = static_cast<DisplayID>(*displayID);
  } else {
    surface_->preferredDisplayID.reset();
  }
}

Task<std::expected<void, std::string>> CaptureSurfaceNeighbour::ensureRunning() {
  auto self = shared_from_this();
  if (surface_->isStreaming()) co_return std::expected<void, std::string>{};
  Task<tavrel::HostCaptureSurface::Result> start = surface_->start();
  const auto started = co_await std::move(start);
  if (!started) co_return std::unexpected(started.error().description);
  co_return std::expected<void, std::string>{};
}

}  // namespace tavrel
