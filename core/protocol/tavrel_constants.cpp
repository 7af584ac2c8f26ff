#include "core/protocol/tavrel_constants.h"

namespace tavrel {

static_assert(TavrelConstants::lanTrustLabel.size() == 26);

Bytes TavrelConstants::lanTrustMessage(ByteView nonce) {
  Bytes message;
  message.reserve(lanTrustLabel.size() + nonce.size());
  const ByteView label = asBytes(lanTrustLabel);
  message.insert(message.end(), label.begin(), label.end());
  message.insert(message.end(), nonce.begin(), nonce.end());
  return message;
}

bool TavrelConstants::chromePointerIsAtRevealEdge(Point point, Size windowSize) {
  const double band = chromePointerRevealBand;
  if (point.y <= band || point.x <= band) return true;
  if (windowSize.width <= band) return false;
  return point.x >= windowSize.width - band;
}

}  // namespace tavrel
