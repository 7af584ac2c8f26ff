#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/executor.h"
#include "host/ports/media_services.h"

namespace tavrel {

class UserDefaults;

// Who feeds the virtual microphone: at most one client, the one that asked last while the
// microphone is allowed ("quolm.tavrel.mic.allowed") and the device is there; an incumbent
// hears that it was taken over. Owner changes and refusals come back through the closures.
// Main actor.
class HostVirtualMicService final : public HostMicService {
 public:
  static constexpr const char* allowedKey = "quolm.tavrel.mic.allowed";
  static constexpr std::string_view notAllowedReason =
      "This computer is not sharing its microphone. On the computer, open Tavrel’s Settings and turn on "
      "Microphone, under Sound and Camera.";
  static constexpr std::string_view noDeviceReason =
      "Tavrel Microphone is set up on this computer but PipeWire has not published it. Start PipeWire on the "
      "computer (systemctl --user start pipewire wireplumber), then turn Microphone on again in Tavrel.";
  static constexpr std::string_view takenOverTail = " is using this computer’s microphone now.";

  struct Environment {
    Executor& mainActor;
    // Outlives the service.
    UserDefaults& defaults;
    // Whether the virtual microphone can be had now (the sound server answers).
    std::function<bool()> deviceFound;
  };
  explicit HostVirtualMicService(Environment environment);

  std::optional<HostClientID> owner() const override;
  void setActive(bool on, HostClientID client, const std::string& deviceName) override;
  void clientLeft(HostClientID client) override;
  // Writes the setting when it changes; turned off, the owner loses the microphone.
  void setAllowed(bool allowed) override;
  bool isAllowed() const override;
  bool devicePresent() const override;
  const std::map<HostClientID, std::string>& ownerName() const { return ownerName_; }

 private:
  void release();

  Executor& mainActor_;
  UserDefaults& defaults_;
  std::function<bool()> deviceFound_;
  std::optional<HostClientID> owner_;
  // Only of clients that asked and have not left: bounded by the connected clients.
  std::map<HostClientID, std::string> ownerName_;
};

}  // namespace tavrel
