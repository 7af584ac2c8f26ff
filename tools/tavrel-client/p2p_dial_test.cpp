#include "tools/tavrel-client/p2p_dial.h"

#include <gtest/gtest.h>

#include <string>

#include "core/models/tavrel_pairing_payload.h"
#include "platform/p2p/p2p.h"

namespace tavrel {
namespace {

const std::string kHostID(64, 'a');

std::string ticket(std::optional<std::string> relay) {
  auto made = P2PTicket::make({kHostID, std::move(relay), {"192.0.2.7:4433"}});
  EXPECT_TRUE(made);
  return made.value_or("");
}

TEST(P2PDialTargetTest, TicketsAndPairingCodesSayWhatToDial) {
  const std::string relayed = ticket("https://10.50.0.1/");
  const std::string direct = ticket(std::nullopt);
  const auto code = TavrelPairingPayload{1, relayed, "c2VjcmV0", "A Host"}.encodeString();
  ASSERT_TRUE(code);

  EXPECT_EQ(P2PDialTarget::fromCode(relayed), (P2PDialTarget{relayed, std::nullopt, "https://10.50.0.1/"}));
  EXPECT_EQ(P2PDialTarget::fromCode(direct), (P2PDialTarget{direct, std::nullopt, std::nullopt}));
  EXPECT_EQ(P2PDialTarget::fromCode(*code), (P2PDialTarget{relayed, "c2VjcmV0", "https://10.50.0.1/"}));
}

TEST(P2PDialTargetTest, GoesThroughTheRelayOnThePortItsURLNames) {
  const auto through = [](std::optional<std::string> relay) {
    return P2PDialTarget::fromCode(ticket(std::move(relay)))->relay("token");
  };
  EXPECT_EQ(through("https://10.50.0.1/"), (P2PRelay{"https://10.50.0.1/", 7842, "token"}));
  EXPECT_EQ(through("https://10.50.0.1:7843/"), (P2PRelay{"https://10.50.0.1:7843/", 7843, "token"}));
  EXPECT_EQ(through("https://[2001:db8::9]:7844/"), (P2PRelay{"https://[2001:db8::9]:7844/", 7844, "token"}));
  EXPECT_EQ(through(std::nullopt), std::nullopt);
}

TEST(P2PDialTargetTest, RefusesWhatIsNeitherWithAReason) {
  const auto brokenTicket = TavrelPairingPayload{1, "tvt1zzzz", "c2VjcmV0", "A Host"}.encodeString();
  ASSERT_TRUE(brokenTicket);
  for (const std::string& bad : {std::string("tvt1zzzz"), std::string("hello"), std::string("{\"v\":1}"),
                                 *brokenTicket, std::string()}) {
    const auto target = P2PDialTarget::fromCode(bad);
    ASSERT_FALSE(target) << bad;
    EXPECT_TRUE(target.error().starts_with("not a ")) << target.error();
  }
}

}  // namespace
}  // namespace tavrel
