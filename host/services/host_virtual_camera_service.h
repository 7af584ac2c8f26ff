#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "base/task.h"
#include "host/ports/media_services.h"

namespace tavrel {

class UserDefaults;

// Who feeds the virtual camera: at most one client owns it; a second client that asks when the
// camera is allowed and present takes it over, and the one it took it from is told. Whether
// the camera is shared at all is the stored choice "quolm.tavrel.camera.allowed"; never
// chosen, it is shared when camera access is authorised and the virtual camera is in the graph.
// Main actor.
class HostVirtualCameraService final : public HostCameraService {
 public:
  static constexpr const char* allowedKey = "quolm.tavrel.camera.allowed";
  static constexpr const char* resumeKey = "quolm.tavrel.camera.resumeAfterRelaunch";
  // A client's name is kept (and said to others) to this many bytes.
  static constexpr std::size_t maxNameBytes = 128;

  struct Environment {
    Executor& mainActor;
    // Outlives the service.
    UserDefaults& defaults;
    // The virtual camera's number in the graph now; none when it is not there.
    std::function<std::optional<std::uint32_t>()> deviceID;
    // Whether this program may use cameras (the system's camera access).
    std::function<bool()> cameraAuthorized;
    // Asks the camera graph whether this program may publish its camera there; answers once,
    // from any thread. Unset: nobody to ask, which answers no.
    std::function<void(std::function<void(bool)>)> requestCameraAccess;
  };
  explicit HostVirtualCameraService(Environment environment);

  std::optional<HostClientID> owner() const override;
  std::map<HostClientID, std::string> ownerName() const override;
  std::optional<bool> isAllowed() const override;
  std::optional<int> virtualCameraDeviceID() const override;
  void release() override;
  void setActive(bool on, HostClientID client, const std::string& deviceName) override;
  void clientLeft(HostClientID client) override;
  std::optional<std::string> currentOwnerName() const override;

  // The settings' switch: stores a change, gives the camera up when turned off and reports it.
  void setAllowed(bool allowed) override;
  bool accessAuthorized() const override;
  // True once after a run that asked to turn the camera on again after a relaunch.
  bool resumeAfterRelaunch();
  // Whether the camera may be used: at once when access was refused or the virtual camera is
  // in the graph, else once the graph has answered the question.
  Task<bool> ensureCameraAccess();
  // Looks for the virtual camera every `devicePollSeconds` until it is in the graph (true) or
  // `seconds` have passed on the main actor's clock (the last look's answer).
  Task<bool> waitForDevice(double seconds);
  static constexpr double devicePollSeconds = 0.25;

 private:
  bool effectiveAllowed() const;
  void refuseAbsent(HostClientID client);

  Environment env_;
  std::optional<HostClientID> owner_;
  std::map<HostClientID, std::string> names_;
  // The virtual camera was found at least once in this run; shared with the waits for it.
  std::shared_ptr<bool> deviceSeen_ = std::make_shared<bool>(false);
};

}  // namespace tavrel
