#include "core/protocol/tavrel_constants.h"

#include <cstring>

namespace tavrel {

static_assert(TavrelConstants::lanTrustLabel.size() == 26);

Bytes TavrelConstants::lanTrustMessage(ByteView nonce) {
  Bytes message(lanTrustLabel.size() + nonce.size());
  std::memcpy(message.data(), lanTrustLabel.data(), lanTrustLabel.size());
  if (!nonce.empty()) std::memcpy(message.data() + lanTrustLabel.size(), nonce.data(), nonce.size());
  return message;
}

bool TavrelConstants::chromePointerIsAtRevealEdge(Point point, Size windowSize) {
  const double band = chromePointerRevealBand;
  if (point.y <= band || point.x <= band) return true;
  if (windowSize.width <= band) return false;
  return point.x >= windowSize.width - band;
}

}  // namespace tavrel
