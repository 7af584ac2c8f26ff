#include "host/services/host_virtual_mic_service.h"

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/unicode_text.h"
#include "platform/storage/user_defaults.h"

namespace tavrel {

HostVirtualMicService::HostVirtualMicService(Environment environment)
    : mainActor_(environment.mainActor),
      defaults_(environment.defaults),
      deviceFound_(std::move(environment.deviceFound)) {}

std::optional<HostClientID> HostVirtualMicService::owner() const { return owner_; }

bool HostVirtualMicService::isAllowed() const { return defaults_.boolValue(allowedKey).value_or(false); }

bool HostVirtualMicService::devicePresent() const { return deviceFound_ && deviceFound_(); }

void HostVirtualMicService::setAllowed(bool allowed) {
  requireOn(mainActor_);
  if (allowed == isAllowed()) return;
  if (auto stored = defaults_.setBool(allowedKey, allowed); !stored) {
    TavrelLogSink::emit("TavrelMac:mic allowed setting not stored");
  }
  TavrelLogSink::emit("TavrelMac:mic allowed=%d", allowed ? 1 : 0);
  if (!allowed) release();
}

void HostVirtualMicService::setActive(bool on, HostClientID client, const std::string& deviceName) {
  requireOn(mainActor_);
  ownerName_[client] = deviceName;
  if (!on) {
    if (owner_ == client) release();
    return;
  }
  if (!isAllowed()) {
    TavrelLogSink::emit("TavrelMac:mic refused — not allowed on this Mac (asked by %@)", loggableText(deviceName, 64));
    if (onFailure) onFailure(client, std::string(notAllowedReason));
    return;
  }
  if (!devicePresent()) {
    TavrelLogSink::emit("TavrelMac:mic refused — allowed, but no device in Core Audio");
    if (onFailure) onFailure(client, std::string(noDeviceReason));
    return;
  }
  if (owner_ && *owner_ != client) {
    TavrelLogSink::emit("TavrelMac:mic taken from an incumbent by %@", loggableText(deviceName, 64));
    if (onFailure) onFailure(*owner_, deviceName + std::string(takenOverTail));
  }
  owner_ = client;
  if (onActiveChanged) onActiveChanged(client);
  TavrelLogSink::emit("TavrelMac:mic enabled for %@", loggableText(deviceName, 64));
}

void HostVirtualMicService::clientLeft(HostClientID client) {
  requireOn(mainActor_);
  if (owner_ == client) release();
  ownerName_.erase(client);
}

void HostVirtualMicService::release() {
  if (!owner_) return;
  owner_.reset();
  TavrelLogSink::emit("TavrelMac:mic released");
  if (onActiveChanged) onActiveChanged(std::nullopt);
}

}  // namespace tavrel
