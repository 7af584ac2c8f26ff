#include "relay/relay_core.h"

#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"

namespace tavrel::relay {
namespace {

Token tokenOf(std::uint8_t fill) {
  Token token{};
  token.fill(fill);
  return token;
}

crypto::Ed25519PrivateKey keyOf(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return *crypto::Ed25519PrivateKey::fromSeed(seed);
}

template <class T>
std::optional<T> only(const std::vector<Outgoing>& out, const PeerAddress& to) {
  for (const auto& packet : out) {
    if (packet.to != to) continue;
    auto message = decode(packet.datagram);
    if (message && std::holds_alternative<T>(*message)) return std::get<T>(*message);
  }
  return std::nullopt;
}

struct RelayCoreTest : ::testing::Test {
  RelayCoreTest() : core({tokenOf(1), tokenOf(2)}, Nonce{7}, RelayLimits{}, [this](const std::string& line) {
                      lines.push_back(line);
                    }) {}

  std::vector<Outgoing> send(const PeerAddress& from, const Message& message) {
    return core.receive(from, encode(message), now);
  }

  // Hello, challenge, signed registration; answers what the relay said to the registration.
  std::vector<Outgoing> registerHost(const PeerAddress& from, const crypto::Ed25519PrivateKey& key,
                                     Token token = tokenOf(1)) {
    const auto challenge = only<Challenge>(send(from, Hello{token, key.publicKey()}), from);
    if (!challenge) return {};
    const auto signature = *key.sign(registrationTranscript(key.publicKey(), challenge->nonce));
    return send(from, Registration{token, key.publicKey(), challenge->nonce, signature});
  }

  std::vector<std::string> lines;
  RelayCore core;
  double now = 1000;
};

TEST_F(RelayCoreTest, RegistersHostThatSignsItsChallengeAndTellsItsObservedAddress) {
  const auto answer = only<Registered>(registerHost("198.51.100.7:4000", keyOf(9)), "198.51.100.7:4000");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->observed, "198.51.100.7:4000");
  EXPECT_EQ(answer->keepAliveSeconds, 15);
  EXPECT_EQ(core.hostCount(), 1u);
  EXPECT_TRUE(only<KeepAliveAck>(send("198.51.100.7:4000", KeepAlive{keyOf(9).publicKey()}), "198.51.100.7:4000"));
}

TEST_F(RelayCoreTest, RefusesRegistrationsThatDoNotProveTheIdentifier) {
  const PeerAddress from = "198.51.100.7:4000";
  const auto host = keyOf(9), intruder = keyOf(10);
  const auto nonce = only<Challenge>(send(from, Hello{tokenOf(1), host.publicKey()}), from)->nonce;
  const auto goodSignature = *host.sign(registrationTranscript(host.publicKey(), nonce));
  const auto nonceForOtherAddress =
      only<Challenge>(send("198.51.100.8:4000", Hello{tokenOf(1), host.publicKey()}), "198.51.100.8:4000")->nonce;

  struct Case {
    const char* name;
    Registration registration;
    RefusalReason reason;
  };
  const Case cases[] = {
      {"wrong token", {tokenOf(3), host.publicKey(), nonce, goodSignature}, RefusalReason::badToken},
      {"signed by another key",
       {tokenOf(1), host.publicKey(), nonce, *intruder.sign(registrationTranscript(host.publicKey(), nonce))},
       RefusalReason::badSignature},
      {"signature over another nonce",
       {tokenOf(1), host.publicKey(), nonce, *host.sign(registrationTranscript(host.publicKey(), Nonce{1}))},
       RefusalReason::badSignature},
      {"challenge given to another address",
       {tokenOf(1), host.publicKey(), nonceForOtherAddress,
        *host.sign(registrationTranscript(host.publicKey(), nonceForOtherAddress))},
       RefusalReason::staleChallenge},
      {"invented challenge",
       {tokenOf(1), host.publicKey(), Nonce{5}, *host.sign(registrationTranscript(host.publicKey(), Nonce{5}))},
       RefusalReason::staleChallenge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    const auto refused = only<Refused>(send(from, c.registration), from);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason, c.reason);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("refused registration"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(from), std::string::npos) << lines[0];
  }
  EXPECT_EQ(core.hostCount(), 0u);

  // A challenge older than its lifetime no longer registers.
  now += 45;
  const auto stale = only<Refused>(send(from, Registration{tokenOf(1), host.publicKey(), nonce, goodSignature}), from);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->reason, RefusalReason::staleChallenge);
}

TEST_F(RelayCoreTest, HelloWithWrongTokenGetsNoChallengeAndTheTokenIsNeverLogged) {
  const auto refused = only<Refused>(send("198.51.100.7:4000", Hello{tokenOf(0xab), keyOf(9).publicKey()}),
                                     "198.51.100.7:4000");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, RefusalReason::badToken);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("abab"), std::string::npos) << lines[0];
}

TEST_F(RelayCoreTest, FloodOfRegistrationsFromOneAddressIsLimitedAndLoggedOnce) {
  const PeerAddress flooder = "203.0.113.5:999";
  int challenges = 0, limited = 0;
  for (int i = 0; i < 40; ++i) {
    const auto out = send(flooder, Hello{tokenOf(1), keyOf(static_cast<std::uint8_t>(i)).publicKey()});
    if (only<Challenge>(out, flooder)) ++challenges;
    if (auto refused = only<Refused>(out, flooder); refused && refused->reason == RefusalReason::rateLimited) ++limited;
  }
  EXPECT_EQ(challenges, RelayLimits{}.registrationsPerAddress);
  EXPECT_EQ(limited, 40 - challenges);
  EXPECT_EQ(lines.size(), 1u);

  // Other addresses are not affected, and the flooder may try again in the next window.
  EXPECT_TRUE(only<Registered>(registerHost("198.51.100.7:4000", keyOf(9)), "198.51.100.7:4000"));
  now += RelayLimits{}.rateWindowSeconds;
  EXPECT_TRUE(only<Registered>(registerHost(flooder, keyOf(77)), flooder));
}

TEST_F(RelayCoreTest, SessionRequestsPerAddressAreLimitedToo) {
  ASSERT_TRUE(only<Registered>(registerHost("198.51.100.7:4000", keyOf(9)), "198.51.100.7:4000"));
  int refusedForRate = 0;
  for (int i = 0; i < RelayLimits{}.connectsPerAddress + 5; ++i) {
    auto refused = only<Refused>(send("192.0.2.3:5000", Connect{tokenOf(0xee), keyOf(9).publicKey()}), "192.0.2.3:5000");
    refusedForRate += refused && refused->reason == RefusalReason::rateLimited;
  }
  EXPECT_EQ(refusedForRate, 5);
  // Bad-token refusals are logged one by one up to the limit, then the rate refusal once.
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(RelayLimits{}.connectsPerAddress) + 1 + 1);
}

TEST_F(RelayCoreTest, HostsPerAddressAreBounded) {
  RelayLimits limits;
  limits.hostsPerAddress = 2;
  limits.registrationsPerAddress = 100;
  RelayCore small({tokenOf(1)}, Nonce{}, limits, nullptr);
  int registered = 0;
  for (std::uint8_t i = 0; i < 4; ++i) {
    const auto key = keyOf(i);
    const auto challenge = only<Challenge>(small.receive("a:1", encode(Hello{tokenOf(1), key.publicKey()}), now), "a:1");
    const auto sig = *key.sign(registrationTranscript(key.publicKey(), challenge->nonce));
    const auto out = small.receive("a:1", encode(Registration{tokenOf(1), key.publicKey(), challenge->nonce, sig}), now);
    if (only<Registered>(out, "a:1")) ++registered;
  }
  EXPECT_EQ(registered, 2);
  EXPECT_EQ(small.hostCount(), 2u);
}

TEST_F(RelayCoreTest, ForwardsOpaquePacketsBetweenClientAndHostOfOneSession) {
  const PeerAddress host = "198.51.100.7:4000", client = "192.0.2.3:5000", stranger = "192.0.2.66:1";
  ASSERT_TRUE(only<Registered>(registerHost(host, keyOf(9)), host));

  const auto opened = send(client, Connect{tokenOf(2), keyOf(9).publicKey()});
  const auto session = only<SessionOpened>(opened, client);
  const auto incoming = only<Incoming>(opened, host);
  ASSERT_TRUE(session && incoming);
  EXPECT_EQ(session->hostObserved, host);
  EXPECT_EQ(session->host, keyOf(9).publicKey());
  EXPECT_EQ(incoming->clientObserved, client);
  EXPECT_EQ(incoming->session, session->session);

  const Bytes packet = {0xc3, 1, 2, 3};
  EXPECT_EQ(only<Data>(send(client, Data{session->session, packet}), host), (Data{session->session, packet}));
  EXPECT_EQ(only<Data>(send(host, Data{session->session, {0x41, 9}}), client), (Data{session->session, {0x41, 9}}));
  EXPECT_TRUE(send(stranger, Data{session->session, packet}).empty());
  EXPECT_TRUE(send(client, Data{session->session + 1, packet}).empty());

  // A client with a wrong token, or asking for an unknown host, gets no session.
  EXPECT_EQ(only<Refused>(send(client, Connect{tokenOf(3), keyOf(9).publicKey()}), client)->reason,
            RefusalReason::badToken);
  EXPECT_EQ(only<Refused>(send(client, Connect{tokenOf(1), keyOf(8).publicKey()}), client)->reason,
            RefusalReason::unknownHost);
}

TEST_F(RelayCoreTest, ForwardingRateIsLimitedPerSession) {
  RelayLimits limits;
  limits.burstBytesPerSession = 3000;
  limits.bytesPerSecondPerSession = 1000;
  RelayCore core2({tokenOf(1)}, Nonce{}, limits, [this](const std::string& line) { lines.push_back(line); });
  const auto key = keyOf(9);
  auto challenge = only<Challenge>(core2.receive("h:1", encode(Hello{tokenOf(1), key.publicKey()}), now), "h:1");
  auto sig = *key.sign(registrationTranscript(key.publicKey(), challenge->nonce));
  core2.receive("h:1", encode(Registration{tokenOf(1), key.publicKey(), challenge->nonce, sig}), now);
  const auto session = only<SessionOpened>(core2.receive("c:1", encode(Connect{tokenOf(1), key.publicKey()}), now), "c:1");
  ASSERT_TRUE(session);
  lines.clear();
  const Data big{session->session, Bytes(1000, 0x40)};
  int forwarded = 0;
  for (int i = 0; i < 5; ++i) forwarded += !core2.receive("c:1", encode(big), now).empty();
  EXPECT_EQ(forwarded, 3);
  EXPECT_EQ(lines.size(), 1u);
  forwarded = !core2.receive("c:1", encode(big), now + 1.0).empty();
  EXPECT_EQ(forwarded, 1);
}

TEST_F(RelayCoreTest, IdleHostsExpireAndKeepAlivesKeepThemOnVirtualTime) {
  const PeerAddress host = "198.51.100.7:4000";
  ASSERT_TRUE(only<Registered>(registerHost(host, keyOf(9)), host));
  now += 50;
  core.expire(now);
  ASSERT_TRUE(only<KeepAliveAck>(send(host, KeepAlive{keyOf(9).publicKey()}), host));
  now += 59;
  core.expire(now);
  EXPECT_EQ(core.hostCount(), 1u);
  now += 1;
  core.expire(now);
  EXPECT_EQ(core.hostCount(), 0u);
  // The host learns from its next keep-alive that it must register again.
  EXPECT_EQ(only<Refused>(send(host, KeepAlive{keyOf(9).publicKey()}), host)->reason, RefusalReason::notRegistered);
  EXPECT_EQ(only<Refused>(send("c:1", Connect{tokenOf(1), keyOf(9).publicKey()}), "c:1")->reason,
            RefusalReason::unknownHost);
  // A keep-alive from another address does not keep someone else's registration.
  ASSERT_TRUE(only<Registered>(registerHost(host, keyOf(9)), host));
  EXPECT_EQ(only<Refused>(send("198.51.100.99:1", KeepAlive{keyOf(9).publicKey()}), "198.51.100.99:1")->reason,
            RefusalReason::notRegistered);
}

TEST(RelayProtocolTest, MessagesSurviveTheWireAndMalformedOnesAreRejected) {
  const Message messages[] = {
      Hello{tokenOf(1), EndpointKey{2}},    Challenge{Nonce{3}},
      Registration{tokenOf(1), EndpointKey{2}, Nonce{3}, Signature{4}},
      Registered{15, "[2001:db8::1]:7842"}, KeepAlive{EndpointKey{5}},
      KeepAliveAck{},                       Connect{tokenOf(6), EndpointKey{7}},
      SessionOpened{0x0102030405060708, EndpointKey{8}, "1.2.3.4:5"},
      Incoming{9, "5.6.7.8:9"},             Data{10, {0xc0, 0, 1}},
      Refused{RefusalReason::rateLimited, "slow down"}, Punch{0xfedcba9876543210},
  };
  for (const auto& message : messages) {
    const auto bytes = encode(message);
    EXPECT_EQ(decode(bytes), message) << int(bytes[0]);
    if (bytes.size() > 1 && !std::holds_alternative<Data>(message) && !std::holds_alternative<KeepAliveAck>(message)) {
      EXPECT_FALSE(decode(ByteView(bytes).first(bytes.size() - 1))) << int(bytes[0]);
    }
    Bytes longer = bytes;
    longer.push_back(0);
    if (!std::holds_alternative<Data>(message)) {
      EXPECT_FALSE(decode(longer)) << int(bytes[0]);
    }
  }
  const Bytes junk[] = {{}, {0x00}, {0x3f, 1}, {0xc0, 1, 2}, {0x0f, 0, 0}, {0x0f, 10, 0}};
  for (const auto& bytes : junk) EXPECT_FALSE(decode(bytes));
  EXPECT_FALSE(isRelayDatagram(Bytes{0x40}));
  EXPECT_TRUE(isRelayDatagram(Bytes{0x0a}));
  EXPECT_TRUE(isPunch(encode(Punch{1})));
  EXPECT_FALSE(isPunch(encode(Incoming{1, ""})));
}

TEST(RelayProtocolTest, ParsesOnlySixtyFourHexTokens) {
  const std::string good = "d2a94e0c7b13f856a0e7c3d9b8f142a6e5c07d3b91f8a24c6e0b7d5a3f19c82e";
  ASSERT_TRUE(parseToken(good));
  EXPECT_EQ((*parseToken(good))[0], 0xd2);
  for (const std::string& bad : {good.substr(1), good + "0", "g" + good.substr(1), std::string(64, ' ')}) {
    EXPECT_FALSE(parseToken(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrel::relay
