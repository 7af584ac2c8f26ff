#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/authorization/authorization_probes.h"

namespace tavrel {

// What the two approvals come to on a Linux desktop, where no per-program prompt exists:
// - accessibility: the X session answers and offers XTEST, through which the host both
//   watches for somebody at the keyboard and injects a client's input;
// - camera: a video device node ("video" and a number under /dev) that this user may open for
//   reading and writing. Such nodes that none of them may: denied. No such node at all: not
//   determined (there is nothing to decide about yet).
class LinuxAuthorizationProbes final : public AuthorizationProbes {
 public:
  struct Options {
    // $DISPLAY when empty.
    std::string displayName;
    std::filesystem::path deviceFolder = "/dev";
    // Whether input may be injected, where the display server is not an X server with XTEST
    // (a Wayland compositor's remote-desktop session); the X display is asked when none.
    std::function<bool()> accessibilityProbe;
  };

  explicit LinuxAuthorizationProbes(Options options) : options_(std::move(options)) {}
  bool accessibilityTrusted() override;
  CameraAuthorization cameraAuthorization() override;

 private:
  Options options_;
};

}  // namespace tavrel
