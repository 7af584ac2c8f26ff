#include "core/protocol/desk_wire.h"

#include "core/protocol/tavrel_message.h"

namespace tavrel {

std::optional<MacDisplayEntry::Kind> MacDisplayEntry::kindFromRaw(std::uint8_t raw) {
  if (raw > 2) return std::nullopt;
  return static_cast<Kind>(raw);
}

MacDisplayEntry::Kind MacDisplayEntry::kind() const {
  switch (kindRaw) {
    case 0: return Kind::macOwn;
    case 1: return Kind::thisDevice;
    default: return Kind::otherDevice;
  }
}

std::string MacDisplayEntry::addedDisplayName(std::uint16_t number) {
  return "Tavrel Display " + std::to_string(number);
}

MacDisplayEntry MacDisplayEntry::named(std::string newName) const {
  MacDisplayEntry copy = *this;
  copy.name = std::move(newName);
  return copy;
}

bool DeskWire::isDeskScoped(const TavrelMessage& message) {
  switch (message.type()) {
    case TavrelMessageType::videoFrame:
    case TavrelMessageType::requestKeyframe:
    case TavrelMessageType::displayInfo:
    case TavrelMessageType::viewportUpdate:
    case TavrelMessageType::pointerEvent:
    case TavrelMessageType::streamGeometry:
    case TavrelMessageType::viewportState:
    case TavrelMessageType::scrollEvent:
    case TavrelMessageType::backdropStill:
    case TavrelMessageType::backdropApplied:
    case TavrelMessageType::backdropUnchanged:
    case TavrelMessageType::viewerState:
    case TavrelMessageType::displayList:
    case TavrelMessageType::selectDisplay:
    case TavrelMessageType::viewportMode:
    case TavrelMessageType::pointerRelative:
    case TavrelMessageType::gestureEvent:
    case TavrelMessageType::receiverReport:
    case TavrelMessageType::fitScreenRequest:
    case TavrelMessageType::fitScreenState:
    case TavrelMessageType::setLocalCursor:
    case TavrelMessageType::localCursorState:
    case TavrelMessageType::cursorPosition:
    case TavrelMessageType::requestBackdrop:
      return true;
    default:
      return false;
  }
}

}  // namespace tavrel
