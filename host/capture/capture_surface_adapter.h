#pragma once

#include <memory>
#include <optional>

#include "host/capture/host_capture_surface.h"
#include "host/ports/capture_services.h"

namespace tavrel {

// A display's capture surface in the shape the session's capture management works with: the
// starts, stops, flags, frame rate and cursor of a HostCaptureSurface, with its failures mapped
// to the cases the session tells apart and its frames handed to the watchers subscribed to it.
class CaptureSurfaceAdapter final : public HostCaptureSurfacePort,
                                    public std::enable_shared_from_this<CaptureSurfaceAdapter> {
 public:
  static std::shared_ptr<CaptureSurfaceAdapter> make(std::shared_ptr<tavrel::HostCaptureSurface> surface);

  tavrel::HostCaptureSurface& surface() { return *surface_; }

  void stop() override;
  std::optional<std::uint32_t> preferredDisplayID() const override;
  void setPreferredDisplayID(std::optional<std::uint32_t> displayID) override;
  Task<CaptureStartResult> start() override;
  Task<void> waitForStartInFlight() override;
  StartState startState() override;
  std::optional<std::uint32_t> streamedDisplayID() override;
  void setFrameRate(std::optional<int> rate) override;
  void setShowsCursor(bool shows, std::function<void(bool applied)> completion) override;
  void invalidateDisplayCache() override;
  Task<CaptureStartResult> resizeLiveStream(std::uint32_t displayID) override;
  void holdFrames() override;
  void releaseFrameHold() override;
  void clearLatestFrame() override;
  CapturedFrame latestFrame() override;
  std::optional<LiveGeometry> liveGeometry() override;
  Subscription watchFrames(FrameWatcher watcher) override;

  static CaptureFailure failure(const CaptureError& error);

  explicit CaptureSurfaceAdapter(std::shared_ptr<tavrel::HostCaptureSurface> surface);

 private:
  std::shared_ptr<tavrel::HostCaptureSurface> surface_;
};

}  // namespace tavrel
