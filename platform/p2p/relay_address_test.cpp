#include "platform/p2p/relay_address.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(P2PRelayAddressTest, ReadsURLsAndHostPortsWithTheirPort) {
  struct Case {
    std::string text;
    P2PRelayAddress address;
    std::uint16_t udpPort;
  };
  const Case cases[] = {
      {"https://relay.example/", {"https://relay.example/", "relay.example", std::nullopt}, 7842},
      {"https://relay.example:7843/", {"https://relay.example:7843/", "relay.example", 7843}, 7843},
      {" https://relay.example:7843/v1/ ", {"https://relay.example:7843/v1/", "relay.example", 7843}, 7843},
      {"https://relay.example", {"https://relay.example/", "relay.example", std::nullopt}, 7842},
      {"relay.example", {"https://relay.example/", "relay.example", std::nullopt}, 7842},
      {"relay.example:7843", {"https://relay.example:7843/", "relay.example", 7843}, 7843},
      {"192.0.2.9:7843", {"https://192.0.2.9:7843/", "192.0.2.9", 7843}, 7843},
      {"[2001:db8::9]:7843", {"https://[2001:db8::9]:7843/", "2001:db8::9", 7843}, 7843},
      {"[2001:db8::9]", {"https://[2001:db8::9]/", "2001:db8::9", std::nullopt}, 7842},
      {"https://[::1]:9/", {"https://[::1]:9/", "::1", 9}, 9},
  };
  for (const auto& c : cases) {
    const auto parsed = P2PRelayAddress::parse(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().description();
    EXPECT_EQ(*parsed, c.address) << c.text;
    EXPECT_EQ(parsed->udpPort(), c.udpPort) << c.text;
    // The URL is valid for a relay map and reads back the same.
    EXPECT_TRUE(P2PRelayMap::isValidURL(parsed->url)) << c.text;
    EXPECT_EQ(P2PRelayAddress::parse(parsed->url), parsed) << c.text;
  }
  // A named port comes ahead of the relay map's QUIC port; without one the map's applies.
  EXPECT_EQ(P2PRelayAddress::parse("relay.example:7843")->udpPort(7842), 7843);
  EXPECT_EQ(P2PRelayAddress::parse("relay.example")->udpPort(9000), 9000);
}

TEST(P2PRelayAddressTest, RefusesWhatNamesNoRelayAndSaysWhichPart) {
  const std::pair<std::string, std::string> bad[] = {
      {"", "no relay address"},
      {"   ", "no relay address"},
      {"ftp://relay.example/", "\"ftp://\""},
      {"relay.example:0", "\"0\""},
      {"relay.example:70000", "\"70000\""},
      {"relay.example:", "\"\""},
      {"relay.example:78x", "\"78x\""},
      {"2001:db8::9:7843", "in brackets"},
      {"[2001:db8::9:7843", "']'"},
      {"[2001:db8::9]x", "\"x\""},
      {"relay example", "\"relay example\""},
      {"https://:7843/", "\"\""},
      {"relay.example:\x1b[31m", "\"?[31m\""},
  };
  for (const auto& [text, named] : bad) {
    const auto parsed = P2PRelayAddress::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind, P2PErrorKind::invalidArgument);
    EXPECT_NE(parsed.error().detail.find(named), std::string::npos) << text << ": " << parsed.error().detail;
  }
}

}  // namespace
}  // namespace tavrel
