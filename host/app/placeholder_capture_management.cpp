#include "host/app/placeholder_capture_management.h"

#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

bool PlaceholderCaptureManagement::handleSelectDisplay(std::uint32_t displayID, HostClientID client) {
  TavrelLogSink::emit("TavrelMac:client=%@ select display %u not served yet on this host", client.shortID(),
                      static_cast<std::uint64_t>(displayID));
  return false;
}

Task<void> PlaceholderCaptureManagement::startCapture(HostClientID client) {
  TavrelLogSink::emit("TavrelMac:client=%@ capture start not served yet on this host", client.shortID());
  co_return;
}

neighbour::SessionCaptureManagement::AddedDisplayRow PlaceholderCaptureManagement::addedDisplayRow(
    const neighbour::AddedDisplays::Display& display) {
  return {display.key.device + "#" + std::to_string(display.key.number), display.key.device, display.key.number,
          display.name, display.deviceName};
}

void PlaceholderCaptureManagement::handleDeskScoped(const TavrelMessage& message, HostClientID client,
                                                    std::uint16_t desk) {
  TavrelLogSink::emit("TavrelMac:client=%@ desk %d %@ not served yet on this host", client.shortID(),
                      static_cast<int>(desk), std::string(message.typeName()));
}

}  // namespace tavrel
