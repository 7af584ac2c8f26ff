#include "core/protocol/tavrel_p2p_constants.h"

#include <gtest/gtest.h>

#include "platform/storage/user_defaults.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using C = TavrelP2PConstants;
using Scope = C::DirectPathScope;
using Family = C::DirectPathFamily;

TEST(TavrelP2PConstants, BuiltInRelaysShareTheAccessTokenOfTheSetting) {
  testing::ScopedTavrelHome home;
  UserDefaults defaults;
  const auto builtIn = C::relays(defaults);
  ASSERT_EQ(builtIn.size(), 2u);
  for (std::size_t i = 0; i < builtIn.size(); ++i) {
    EXPECT_EQ(builtIn[i].url, C::relayURLs[i]);
    EXPECT_EQ(builtIn[i].url.size(), 33u);
    EXPECT_TRUE(builtIn[i].url.starts_with("https://") && builtIn[i].url.ends_with("/"));
    EXPECT_EQ(builtIn[i].quicPort, 7842);
    EXPECT_EQ(builtIn[i].authToken, "d2a94e0c7b13f856a0e7c3d9b8f142a6e5c07d3b91f8a24c6e0b7d5a3f19c82e");
  }
  EXPECT_NE(builtIn[0], builtIn[1]);

  ASSERT_TRUE(defaults.setString(C::relayAccessTokenKey, "  0123abcd \n"));
  EXPECT_EQ(C::relays(defaults)[1].authToken, "0123abcd");
  for (std::string_view unusable : {"", "   "}) {
    ASSERT_TRUE(defaults.setString(C::relayAccessTokenKey, unusable));
    EXPECT_EQ(C::relayAccessToken(defaults), C::defaultRelayAccessToken) << "'" << unusable << "'";
  }
  ASSERT_TRUE(defaults.setInteger(C::relayAccessTokenKey, 5));
  EXPECT_EQ(C::relayAccessToken(defaults), C::defaultRelayAccessToken) << "a value of another type";
}

TEST(TavrelP2PConstants, NamesAndStreamKinds) {
  EXPECT_EQ(std::string(C::alpn().begin(), C::alpn().end()), "quolm.tavrel/1");
  EXPECT_EQ(C::macKeychainAccount, "quolm.tavrel.p2p.mac.secret");
  EXPECT_EQ(C::uniStreamKind(0x01), C::UniStreamKind::videoFrame);
  EXPECT_EQ(C::uniStreamKind(0x50), C::UniStreamKind::cameraFrame);
  for (std::uint8_t byte : {0x00, 0x02, 0x51, 0xFF}) EXPECT_FALSE(C::uniStreamKind(byte)) << int(byte);
  EXPECT_EQ(C::StreamPriority::fileTransfer, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(C::StreamPriority::videoFloor, std::numeric_limits<std::int32_t>::min() + 3);
  EXPECT_EQ(C::directPathScopeFromRaw(C::rawValue(Scope::wan)), Scope::wan);
  EXPECT_EQ(C::directPathFamilyFromRaw("v6"), Family::v6);
  EXPECT_FALSE(C::directPathFamilyFromRaw("V6"));
}

TEST(TavrelP2PConstants, RelayHostsAndLabels) {
  struct Case {
    std::string_view text;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"  https://Relay-USE.Tavrel.INVALID./  \n", "relay-use.tavrel.invalid"},
      {"Relay.Example.com:443/derp", "relay.example.com"},
      {"relay.example.com", "relay.example.com"},
      {"https://user@relay.example.com:8443/path?q=1", "relay.example.com"},
      {"https://[2001:db8::1]:443/", "2001:db8::1"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"https://", std::nullopt},
      {"https://:443/", std::nullopt},
      {"https://relay example.com/", std::nullopt},
      {"https://....", std::nullopt},
      {"///", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(C::relayHost(c.text), c.host) << "'" << c.text << "'";
  EXPECT_EQ(C::relayShortLabel("https://relay-euw.tavrel.invalid/"), "relay-euw");
  EXPECT_EQ(C::relayShortLabel("localhost:80"), "localhost");
  EXPECT_EQ(C::relayShortLabel(""), std::nullopt);

  EXPECT_TRUE(C::isOwnRelay("RELAY-EUW.tavrel.invalid:7842"));
  EXPECT_TRUE(C::isOwnRelay(C::relayURLs[0]));
  EXPECT_FALSE(C::isOwnRelay("https://relay.example.com/"));
  EXPECT_FALSE(C::isOwnRelay(""));
}

TEST(TavrelP2PConstants, DialCandidatesPutTheStoredRelayFirstWithoutRepeatingIt) {
  using List = std::vector<std::string>;
  const std::string use(C::relayURLs[0]), euw(C::relayURLs[1]);
  EXPECT_EQ(C::dialRelayCandidates(std::nullopt), (List{use, euw}));
  EXPECT_EQ(C::dialRelayCandidates("  "), (List{use, euw}));
  EXPECT_EQ(C::dialRelayCandidates(euw), (List{euw, use}));
  EXPECT_EQ(C::dialRelayCandidates(" https://RELAY-EUW.tavrel.invalid:443/x "),
            (List{"https://RELAY-EUW.tavrel.invalid:443/x", use}));
  EXPECT_EQ(C::dialRelayCandidates("https://relay.example.com/"), (List{"https://relay.example.com/", use, euw}));
  EXPECT_EQ(C::dialRelayCandidates("https://"), (List{"https://", use, euw})) << "no host: all built-ins follow";
}

TEST(TavrelP2PConstants, DirectPathScopesAndFamilies) {
  struct Case {
    std::string_view address;
    std::optional<Scope> scope;
    std::optional<Family> family;
  };
  const Case cases[] = {
      {"192.168.1.5:4000", Scope::lan, Family::v4},
      {"172.32.0.1:4000", Scope::wan, Family::v4},
      {"172.16.0.1:4000", Scope::lan, Family::v4},
      {"172.31.255.1:4000", Scope::lan, Family::v4},
      {"169.254.3.4:5000", Scope::lan, Family::v4},
      {"8.8.8.8:53", Scope::wan, Family::v4},
      {"[fd12::1]:4000", Scope::lan, Family::v6},
      {"[FE80::1]:4000", Scope::lan, Family::v6},
      {"[2001:db8::1]:4000", Scope::wan, Family::v6},
      {"::1", Scope::lan, Family::v6},
      {"::ffff:10.0.0.2", Scope::lan, Family::v4},
      {"[::ffff:1.2.3.4]:9", Scope::wan, Family::v4},
      {"10.0.0:4000", std::nullopt, Family::v4},  // three octets
      {"10.0.0.256:4000", std::nullopt, Family::v4},
      {"relay.example.com:443", std::nullopt, Family::v4},
      {"[]:4000", std::nullopt, std::nullopt},
      {"  ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(C::directPathScope(c.address), c.scope) << c.address;
    EXPECT_EQ(C::directPathFamily(c.address), c.family) << c.address;
  }
}

TEST(TavrelP2PConstants, OnlyRoutableAddressesWithAPortGoIntoATicket) {
  struct Case {
    std::string_view address;
    bool recordable;
    bool ticketable;
  };
  const Case cases[] = {
      {"192.168.1.5:5000", true, true},
      {" 203.0.113.7:41641 ", true, true},
      {"[2001:db8::1]:5000", true, true},
      {"169.254.3.4:5000", true, false},
      {"[fe80::1]:5000", true, false},
      {"127.0.0.1:5000", false, false},
      {"[::1]:5000", false, false},
      {"[::ffff:127.0.0.1]:5000", false, false},
      {"192.168.1.5:0", false, false},
      {"192.168.1.5", false, false},
      {"192.168.1.5:70000", false, false},
      {"192.168.1.5:5x", false, false},
      {"10.0.0:4000", false, false},
      {"2001:db8::1", false, false},  // bare IPv6 has no port
  };
  for (const auto& c : cases) {
    EXPECT_EQ(C::isRecordableDirectAddress(c.address), c.recordable) << c.address;
    EXPECT_EQ(C::isTicketableDirectAddress(c.address), c.ticketable) << c.address;
  }
}

}  // namespace
}  // namespace tavrel
