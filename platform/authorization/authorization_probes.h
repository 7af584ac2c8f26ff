#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tavrel {

// Whether this program may use the Mac's camera, in the system's words.
enum class CameraAuthorization : std::uint8_t { notDetermined, denied, authorized };

std::string_view describe(CameraAuthorization authorization);

// The approvals the host asks the system about at the moment it needs them; each call answers
// the state now. Safe from any thread; a call may take a few milliseconds.
class AuthorizationProbes {
 public:
  virtual ~AuthorizationProbes() = default;
  // This program may watch and drive the desktop's keyboard and mouse.
  virtual bool accessibilityTrusted() = 0;
  virtual CameraAuthorization cameraAuthorization() = 0;
};

enum class AuthorizationProbesKind : std::uint8_t { simulated, real };

// simulated: a SimAuthorizationProbes that grants both. real: the X display `displayName`
// names ($DISPLAY when empty) and the video devices under /dev.
std::shared_ptr<AuthorizationProbes> makeAuthorizationProbes(AuthorizationProbesKind kind,
                                                             const std::string& displayName = {});

}  // namespace tavrel
