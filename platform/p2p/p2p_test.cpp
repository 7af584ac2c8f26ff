#include "platform/p2p/p2p.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

const std::string kID = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

Bytes unhex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(P2PEndpointID, IsTheLowercaseHexOfTheEd25519PublicKey) {
  // RFC 8032, test 1.
  const Bytes secret = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto id = P2PEndpointID::fromSecret(secret);
  ASSERT_TRUE(id.has_value()) << id.error().description();
  EXPECT_EQ(*id, kID);
  EXPECT_EQ(P2PEndpointID::shortForm(*id), "d75a980182");
  EXPECT_TRUE(P2PEndpointID::isValid(*id));

  EXPECT_EQ(P2PEndpointID::fromSecret(Bytes(31, 1)).error().kind, P2PErrorKind::invalidArgument);
  EXPECT_FALSE(P2PEndpointID::isValid(kID.substr(1)));
  std::string upper = kID;
  upper[1] = 'D';
  EXPECT_FALSE(P2PEndpointID::isValid(upper));
}

TEST(P2PSocketAddress, CanonicalTextsAndRefusals) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"192.0.2.7:4433", "192.0.2.7:4433"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::]:65535", "[::]:65535"},
      {"[2001:DB8:0:0::7]:1", "[2001:db8::7]:1"},
      {"[fe80::1%eth0]:5", "[fe80::1%eth0]:5"},
  };
  for (const auto& [text, canonical] : good) {
    const auto result = P2PSocketAddress::canonical(text);
    ASSERT_TRUE(result.has_value()) << text;
    EXPECT_EQ(*result, canonical);
  }
  for (const std::string bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:-1", "host:80", "::1:80",
                                "[::1]80", "[::1]:", "1.2.3:80", "[1.2.3.4]:80", "1.2.3.4:8 0", "[::1%]:5"}) {
    EXPECT_FALSE(P2PSocketAddress::canonical(bad).has_value()) << bad;
  }
}

TEST(P2PTicket, CarriesTheAddressThroughItsText) {
  const std::vector<P2PEndpointAddress> addresses = {
      {kID, "https://relay-use.tavrel.invalid/", {"203.0.113.5:4433", "[2001:db8::7]:4434"}},
      {kID, std::nullopt, {"198.51.100.1:1"}},
      {kID, "https://relay.example:8443/path", {}},
      {kID, std::nullopt, {}},
  };
  for (const auto& address : addresses) {
    const auto text = P2PTicket::make(address);
    ASSERT_TRUE(text.has_value()) << text.error().description();
    EXPECT_TRUE(text->starts_with("tvt1"));
    const auto parsed = P2PTicket::parse(*text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().description();
    EXPECT_EQ(*parsed, address);
  }
}

TEST(P2PTicket, MakeRefusesWhatCannotTravel) {
  const std::vector<P2PEndpointAddress> bad = {
      {kID.substr(2), std::nullopt, {}},
      {kID, "ftp://relay/", {}},
      {kID, std::nullopt, {"relay.example:80"}},
      {kID, std::nullopt, {"[fe80::1%eth0]:5"}},
      {kID, std::nullopt, {"192.0.2.1:0"}},
      {kID, std::nullopt, std::vector<std::string>(17, "192.0.2.1:9")},
  };
  for (const auto& address : bad) {
    const auto text = P2PTicket::make(address);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind, P2PErrorKind::invalidArgument);
  }
}

TEST(P2PTicket, ParseIsStrict) {
  const std::string good = *P2PTicket::make({kID, "https://relay.example/", {"192.0.2.1:9"}});
  std::vector<std::string> bad = {
      "",
      "tvt1",
      "tvt2" + good.substr(4),
      "TVT1" + good.substr(4),
      good.substr(0, good.size() - 1),        // cut short (and an invalid base32 length or bits)
      good.substr(0, good.size() - 8),        // cut short on a whole group
      good + "aa",                            // a trailing byte
      good + "a",                             // an impossible length
      std::string(good).replace(10, 1, "1"),  // not in the alphabet
      std::string(good).replace(10, 1, "A"),  // capitals are another text
      "tvt1" + std::string(4000, 'a'),        // far too long
  };
  // Payloads built by hand: bad version, port 0, unknown family, too many addresses, a bad URL.
  const auto encode = [](const Bytes& payload) {
    const char* alphabet = "abcdefghijklmnopqrstuvwxyz234567";
    std::string text = "tvt1";
    std::uint32_t buffer = 0;
    int bits = 0;
    for (auto byte : payload) {
      buffer = (buffer << 8) | byte;
      bits += 8;
      while (bits >= 5) {
        text += alphabet[(buffer >> (bits - 5)) & 31];
        bits -= 5;
      }
    }
    if (bits > 0) text += alphabet[(buffer << (5 - bits)) & 31];
    return text;
  };
  const auto payload = [](std::uint8_t version, std::string url, Bytes addresses, std::uint8_t count) {
    Bytes out(33, 0x11);
    out[0] = version;
    out.push_back(static_cast<std::uint8_t>(url.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(url.size()));
    out.insert(out.end(), url.begin(), url.end());
    out.push_back(count);
    out.insert(out.end(), addresses.begin(), addresses.end());
    return out;
  };
  const Bytes v4 = {4, 192, 0, 2, 1, 0, 9};
  EXPECT_TRUE(P2PTicket::parse(encode(payload(1, "", v4, 1))).has_value());  // the builder itself is right
  bad.push_back(encode(payload(2, "", v4, 1)));
  bad.push_back(encode(payload(1, "", {4, 192, 0, 2, 1, 0, 0}, 1)));
  bad.push_back(encode(payload(1, "", {5, 192, 0, 2, 1, 0, 9}, 1)));
  bad.push_back(encode(payload(1, "", v4, 2)));
  bad.push_back(encode(payload(1, "", {}, 17)));
  bad.push_back(encode(payload(1, "javascript:x", v4, 1)));
  bad.push_back(encode(payload(1, "https://a b/", v4, 1)));
  for (const auto& text : bad) {
    const auto parsed = P2PTicket::parse(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().kind, P2PErrorKind::invalidArgument);
  }
}

TEST(P2PRelayMap, InsertKeepsOrderAndRefusesBadRelays) {
  P2PRelayMap map;
  ASSERT_TRUE(map.insert({"https://relay-use.tavrel.invalid/", 7842, std::string(64, 'a')}).has_value());
  ASSERT_TRUE(map.insert({"https://relay-euw.tavrel.invalid/", std::nullopt, std::nullopt}).has_value());
  const std::vector<P2PRelay> bad = {
      {"https://relay-use.tavrel.invalid/", 7842, std::nullopt},  // already there
      {"relay.example", std::nullopt, std::nullopt},
      {"https://", std::nullopt, std::nullopt},
      {"https://relay.example:0/", std::nullopt, std::nullopt},
      {"https://relay.example/", 0, std::nullopt},
      {"https://relay.example/", 7842, std::string()},
  };
  for (const auto& relay : bad) EXPECT_FALSE(map.insert(relay).has_value()) << relay.url;
  ASSERT_EQ(map.relays().size(), 2u);
  EXPECT_EQ(map.relays()[0].url, "https://relay-use.tavrel.invalid/");
  EXPECT_EQ(map.relays()[1].url, "https://relay-euw.tavrel.invalid/");
}

TEST(P2PError, DescriptionCarriesCodeAndCloseText) {
  EXPECT_EQ(P2PError::of(P2PErrorKind::bindFailed, "port 4433 in use").description(), "bind failed: port 4433 in use");
  P2PError stopped = P2PError::of(P2PErrorKind::streamStopped);
  stopped.code = 7;
  EXPECT_EQ(stopped.description(), "stream stopped (code 7)");
  const auto closed = P2PError::closed({P2PCloseReason::Kind::remote, 2, "ALPN mismatch"});
  EXPECT_EQ(closed.description(), "connection closed: ALPN mismatch");
  EXPECT_EQ((P2PCloseReason{P2PCloseReason::Kind::timedOut, 0, {}}.text()), "timed out");
}

}  // namespace
}  // namespace tavrel
