#include "platform/authorization/linux/linux_authorization_probes.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "platform/x11/x11_errors.h"

namespace tavrel {

namespace {

// "video0", "video12": a V4L2 capture or output node.
bool isVideoNode(const std::string& name) {
  constexpr std::string_view prefix = "video";
  if (name.size() <= prefix.size() || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool LinuxAuthorizationProbes::accessibilityTrusted() {
  if (options_.accessibilityProbe) return options_.accessibilityProbe();
  Display* display = openX11Display(options_.displayName.empty() ? nullptr : options_.displayName.c_str());
  if (!display) return false;
  int opcode = 0;
  int event = 0;
  int error = 0;
  const bool xtest = XQueryExtension(display, "XTEST", &opcode, &event, &error) != 0;
  closeX11Display(display);
  return xtest;
}

CameraAuthorization LinuxAuthorizationProbes::cameraAuthorization() {
  bool found = false;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(options_.deviceFolder, error)) {
    if (!isVideoNode(entry.path().filename().string())) continue;
    found = true;
    if (::access(entry.path().c_str(), R_OK | W_OK) == 0) return CameraAuthorization::authorized;
  }
  return found ? CameraAuthorization::denied : CameraAuthorization::notDetermined;
}

}  // namespace tavrel
