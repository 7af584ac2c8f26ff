#include "host/ports/media_services.h"

#include <utility>

#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

void HostMicDefaultInput::claim() {
  // Only the first claim records what it replaces: by the second one the default input is the
  // virtual microphone itself, and saving that would lose the user's own microphone for good.
  if (!active) savedDefault_ = currentDefaultInput();
  active = true;
  const auto microphone = virtualMicrophone();
  if (!microphone) {
    TavrelLogSink::emit("TavrelMac:mic default input claim — no virtual microphone");
    return;
  }
  if (currentDefaultInput() == microphone) return;
  if (!setDefaultInput(*microphone)) TavrelLogSink::emit("TavrelMac:mic default input claim failed");
}

void HostMicDefaultInput::restoreSaved(const std::string& reason) {
  active = false;
  const auto saved = std::exchange(savedDefault_, std::nullopt);
  if (!saved) return;
  const bool restored = setDefaultInput(*saved);
  TavrelLogSink::emit("TavrelMac:mic default input restored=%d (%@)", restored ? 1 : 0, reason);
}

}  // namespace tavrel
