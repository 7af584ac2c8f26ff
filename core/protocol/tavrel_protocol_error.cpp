#include "core/protocol/tavrel_protocol_error.h"

namespace tavrel {

std::string TavrelProtocolError::description() const {
  switch (kind) {
    case Kind::unsupportedMessageType: return "unsupportedMessageType(" + std::to_string(value) + ")";
    case Kind::frameTooLarge: return "frameTooLarge(" + std::to_string(value) + ")";
    case Kind::insufficientData: return "insufficientData";
    case Kind::invalidMessageType: return "invalidMessageType";
    case Kind::invalidString: return "invalidString";
    case Kind::invalidPointerPhase: return "invalidPointerPhase";
  }
  return "unknown";
}

}  // namespace tavrel
