#pragma once

// The capture subsystem's services in the shape the session service uses: the permission
// flags and the one shared capture surface.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "host/capture/host_capture_surface.h"
#include "host/capture/permission_service.h"
#include "host/session/neighbours/capture_services.h"

namespace tavrel {

class PermissionNeighbour final : public neighbour::PermissionService {
 public:
  explicit PermissionNeighbour(std::shared_ptr<tavrel::PermissionService> permissions)
      : permissions_(std::move(permissions)) {}

  tavrel::PermissionService& permissions() { return *permissions_; }

  bool hasScreenRecording() const override { return permissions_->hasScreenRecording(); }
  bool hasAccessibility() const override { return permissions_->hasAccessibility(); }
  bool screenRecordingRefusedByCapture() const override { return permissions_->screenRecordingRefusedByCapture(); }
  void refresh() override { permissions_->refresh(); }
  Task<bool> probeScreenRecording() override;

 private:
  std::shared_ptr<tavrel::PermissionService> permissions_;
};

// The capture surface of the pinned display. Its frames go to the fan-out closure that the
// client session layer sets on this object before the first start.
class CaptureSurfaceNeighbour final : public neighbour::HostCaptureSurface,
                                      public std::enable_shared_from_this<CaptureSurfaceNeighbour> {
 public:
  static std::shared_ptr<CaptureSurfaceNeighbour> make(std::shared_ptr<tavrel::HostCaptureSurface> surface);

  tavrel::HostCaptureSurface& surface() { return *surface_; }

  void stop() override { surface_->stop(); }
  std::optional<std::uint32_t> preferredDisplayID() const override;
  void setPreferredDisplayID(std::optional<std::uint32_t> displayID) override;

  // Main actor: starts the stream unless it runs; an error text when it cannot.
  Task<std::expected<void, std::string>> ensureRunning();

  explicit CaptureSurfaceNeighbour(std::shared_ptr<tavrel::HostCaptureSurface> surface)
      : surface_(std::move(surface)) {}

 private:
  std::shared_ptr<tavrel::HostCaptureSurface> surface_;
};

}  // namespace tavrel
