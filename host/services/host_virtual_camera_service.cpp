#include "host/services/host_virtual_camera_service.h"

#include <algorithm>

#include "base/check.h"
#include "base/first_answer.h"
#include "core/logging/tavrel_log_sink.h"
#include "platform/storage/user_defaults.h"

namespace tavrel {

namespace {

// A device's name for one log line: control characters as escapes, so a name cannot forge or
// break a line.
std::string cameraNameForLog(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

// Cut to a whole UTF-8 character at most `limit` bytes long.
std::string cameraClippedName(const std::string& name, std::size_t limit) {
  if (name.size() <= limit) return name;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

Task<bool> cameraAnswered(bool answer) { co_return answer; }

Task<bool> askCameraAccess(std::function<void(std::function<void(bool)>)> request) {
  FirstAnswer<bool> answer(false);
  request([producer = answer.producer()](bool granted) { producer.settle(granted); });
  const bool granted = co_await answer;
  TavrelLogSink::emit("TavrelMac:camera TCC granted=%d", granted ? 1 : 0);
  co_return granted;
}

Task<bool> pollForCamera(std::function<std::optional<std::uint32_t>()> deviceID, std::shared_ptr<bool> seen,
                         double seconds) {
  const auto executor = co_await currentExecutor();
  const Clock& clock = executor.get().clock();
  const double deadline = clock.monotonicNow() + seconds;
  for (;;) {
    const bool found = deviceID && deviceID().has_value();
    if (found) *seen = true;
    const double left = deadline - clock.monotonicNow();
    if (found || left <= 0) co_return found;
    const bool elapsed = co_await sleep(std::min(HostVirtualCameraService::devicePollSeconds, left));
    if (!elapsed) co_return deviceID && deviceID().has_value();
  }
}

}  // namespace

HostVirtualCameraService::HostVirtualCameraService(Environment environment) : env_(std::move(environment)) {}

std::optional<HostClientID> HostVirtualCameraService::owner() const { return owner_; }

std::map<HostClientID, std::string> HostVirtualCameraService::ownerName() const { return names_; }

std::optional<bool> HostVirtualCameraService::isAllowed() const { return env_.defaults.boolValue(allowedKey); }

std::optional<int> HostVirtualCameraService::virtualCameraDeviceID() const {
  const auto id = env_.deviceID ? env_.deviceID() : std::nullopt;
  if (!id) return std::nullopt;
  *deviceSeen_ = true;
  return static_cast<int>(*id);
}

std::optional<std::string> HostVirtualCameraService::currentOwnerName() const {
  if (!owner_) return std::nullopt;
  const auto found = names_.find(*owner_);
  if (found == names_.end()) return std::nullopt;
  return found->second;
}

bool HostVirtualCameraService::accessAuthorized() const { return env_.cameraAuthorized && env_.cameraAuthorized(); }

bool HostVirtualCameraService::effectiveAllowed() const {
  if (const auto stored = isAllowed()) return *stored;
  return accessAuthorized() && virtualCameraDeviceID().has_value();
}

void HostVirtualCameraService::release() {
  requireOn(env_.mainActor);
  if (!owner_) return;
  owner_.reset();
  TavrelLogSink::emit("TavrelMac:camera released");
  if (onActiveChanged) onActiveChanged(std::nullopt);
}

void HostVirtualCameraService::refuseAbsent(HostClientID client) {
  const bool seen = *deviceSeen_;
  TavrelLogSink::emit("TavrelMac:camera refused — allowed, but no device in CoreMediaIO (%@)",
                      seen ? "it was here earlier this run — the extension went away" : "never resolved this run");
  if (!onFailure) return;
  onFailure(client, seen ? "Tavrel Camera stopped responding on this computer — PipeWire was restarted while Tavrel "
                           "was running. On the computer, quit Tavrel and open it again, then turn Camera on again."
                         : "Tavrel Camera is set up on this computer but PipeWire has not published it. On the "
                           "computer, start PipeWire (systemctl --user start pipewire wireplumber), then turn "
                           "Camera on again.");
}

void HostVirtualCameraService::setActive(bool on, HostClientID client, const std::string& deviceName) {
  requireOn(env_.mainActor);
  const std::string name = cameraClippedName(deviceName, maxNameBytes);
  if (!on) {
    if (owner_ == client) release();
    return;
  }
  names_[client] = name;
  if (!effectiveAllowed()) {
    TavrelLogSink::emit("TavrelMac:camera refused — not allowed on this Mac (asked by %@)", cameraNameForLog(name));
    if (onFailure) {
      onFailure(client,
                "This computer is not sharing its camera. On the computer, open Tavrel’s Settings and turn on "
                "Camera, under Sound and Camera.");
    }
    return;
  }
  if (!virtualCameraDeviceID()) {
    refuseAbsent(client);
    return;
  }
  if (owner_ && *owner_ != client) {
    const HostClientID incumbent = *owner_;
    TavrelLogSink::emit("TavrelMac:camera taken from an incumbent by %@", cameraNameForLog(name));
    if (onFailure) onFailure(incumbent, name + " is using this computer’s camera now.");
  }
  owner_ = client;
  if (onActiveChanged) onActiveChanged(client);
  TavrelLogSink::emit("TavrelMac:camera enabled for %@", cameraNameForLog(name));
}

void HostVirtualCameraService::clientLeft(HostClientID client) {
  requireOn(env_.mainActor);
  if (owner_ == client) release();
  names_.erase(client);
}

void HostVirtualCameraService::setAllowed(bool allowed) {
  requireOn(env_.mainActor);
  const auto stored = isAllowed();
  bool changed = false;
  if (stored) {
    changed = *stored != allowed;
  } else if (accessAuthorized()) {
    changed = virtualCameraDeviceID().has_value() != allowed;
  } else {
    // Never chosen and access not authorised: only turning it on is a change.
    changed = allowed;
  }
  if (!changed) return;
  if (const auto written = env_.defaults.setBool(allowedKey, allowed); !written) {
    TavrelLogSink::emit("TavrelMac:camera allowed=%d could not be stored", allowed ? 1 : 0);
  }
  TavrelLogSink::emit("TavrelMac:camera allowed=%d", allowed ? 1 : 0);
  if (!allowed) release();
  if (onAllowedChanged) onAllowedChanged(allowed);
}

bool HostVirtualCameraService::resumeAfterRelaunch() {
  if (env_.defaults.boolValue(resumeKey) != true) return false;
  (void)env_.defaults.setBool(resumeKey, false);
  return true;
}

Task<bool> HostVirtualCameraService::ensureCameraAccess() {
  requireOn(env_.mainActor);
  if (!env_.cameraAuthorized || !env_.cameraAuthorized()) {
    TavrelLogSink::emit("TavrelMac:camera TCC denied");
    return cameraAnswered(false);
  }
  // Our node in the graph is the answer already: the server took it from us.
  if (virtualCameraDeviceID()) return cameraAnswered(true);
  if (!env_.requestCameraAccess) {
    TavrelLogSink::emit("TavrelMac:camera TCC granted=%d", 0);
    return cameraAnswered(false);
  }
  return askCameraAccess(env_.requestCameraAccess);
}

Task<bool> HostVirtualCameraService::waitForDevice(double seconds) {
  requireOn(env_.mainActor);
  return pollForCamera(env_.deviceID, deviceSeen_, seconds);
}

}  // namespace tavrel
