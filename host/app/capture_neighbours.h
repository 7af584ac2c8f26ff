#pragma once

// The capture subsystem's services in the shape the session service uses: the permission
// flags.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "host/capture/permission_service.h"
#include "host/ports/capture_services.h"

namespace tavrel {

class PermissionNeighbour final : public PermissionServicePort {
 public:
  explicit PermissionNeighbour(std::shared_ptr<tavrel::PermissionService> permissions)
      : permissions_(std::move(permissions)) {}

  tavrel::PermissionService& permissions() { return *permissions_; }

  bool hasScreenRecording() const override { return permissions_->hasScreenRecording(); }
  bool hasAccessibility() const override { return permissions_->hasAccessibility(); }
  bool screenRecordingRefusedByCapture() const override { return permissions_->screenRecordingRefusedByCapture(); }
  void refresh() override { permissions_->refresh(); }
  Task<bool> probeScreenRecording() override;
  void openScreenRecordingSettings() override { permissions_->openScreenRecordingSettings(); }
  void openAccessibilitySettings() override { permissions_->openAccessibilitySettings(); }
  void openPrivacySettings() override { permissions_->openPrivacySettings(); }
  void openFullDiskAccessSettings() override { permissions_->openFullDiskAccessSettings(); }

 private:
  std::shared_ptr<tavrel::PermissionService> permissions_;
};

}  // namespace tavrel
