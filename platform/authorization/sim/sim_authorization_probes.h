#pragma once

#include <atomic>

#include "platform/authorization/authorization_probes.h"

namespace tavrel {

// Answers what a test set; both granted at first.
class SimAuthorizationProbes final : public AuthorizationProbes {
 public:
  bool accessibilityTrusted() override { return accessibility_; }
  CameraAuthorization cameraAuthorization() override { return camera_; }
  void setAccessibilityTrusted(bool trusted) { accessibility_ = trusted; }
  void setCameraAuthorization(CameraAuthorization authorization) { camera_ = authorization; }

 private:
  std::atomic<bool> accessibility_{true};
  std::atomic<CameraAuthorization> camera_{CameraAuthorization::authorized};
};

}  // namespace tavrel
