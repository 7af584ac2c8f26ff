#include "core/protocol/tavrel_constants.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace tavrel {
namespace {

TEST(TavrelConstants, LanTrustMessageIsTheLabelThenTheNonce) {
  const Bytes alone = TavrelConstants::lanTrustMessage({});
  EXPECT_EQ(alone.size(), 26u);
  EXPECT_EQ(std::string(alone.begin(), alone.end()), TavrelConstants::lanTrustLabel);

  Bytes nonce(32);
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes message = TavrelConstants::lanTrustMessage(nonce);
  ASSERT_EQ(message.size(), 58u);
  EXPECT_EQ(Bytes(message.end() - 32, message.end()), nonce);
}

TEST(TavrelConstants, ChromeRevealsAtTheTopLeftAndRightEdges) {
  struct Case {
    Point point;
    Size window;
    bool reveals;
  };
  const Case cases[] = {
      {{2, 500}, {1000, 800}, true},   {{3, 3}, {1000, 800}, false},  {{998, 500}, {1000, 800}, true},
      {{500, 799}, {1000, 800}, false}, {{1, 500}, {1, 800}, true},    {{1.5, 3}, {2, 800}, true},
      {{5, 5}, {2, 800}, false},        {{500, 2}, {1000, 800}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TavrelConstants::chromePointerIsAtRevealEdge(c.point, c.window), c.reveals)
        << c.point.x << "," << c.point.y << " in " << c.window.width << "x" << c.window.height;
  }
}

TEST(TavrelConstants, MarkersAndLimits) {
  const std::set<std::uint8_t> markers = {
      TavrelConstants::udpVideoMarker,     TavrelConstants::udpBackdropMarker,   TavrelConstants::udpAudioMarker,
      TavrelConstants::udpMicMarker,       TavrelConstants::udpCameraMarker,     TavrelConstants::udpOpenMarker,
      TavrelConstants::udpDeskVideoMarker, TavrelConstants::udpDeskBackdropMarker,
  };
  EXPECT_EQ(markers.size(), 8u);
  EXPECT_GE(*markers.begin(), 248);
  EXPECT_EQ(TavrelConstants::maxSimultaneousClients, std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(TavrelConstants::noTransferID.isNil());
  EXPECT_EQ(TavrelConstants::linkProbeInterval, 1.0 / 30.0);
}

}  // namespace
}  // namespace tavrel
