#include "relay/relay_core.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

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

// Hello, challenge, signed registration; answers what the relay said to the registration.
std::vector<Outgoing> registerWith(RelayCore& core, const PeerAddress& from, const crypto::Ed25519PrivateKey& key,
                                   double now, Token token = tokenOf(1)) {
  const auto challenge = only<Challenge>(core.receive(from, encode(Hello{token, key.publicKey()}), now), from);
  if (!challenge) return {};
  const auto signature = *key.sign(registrationTranscript(key.publicKey(), challenge->nonce));
  return core.receive(from, encode(Registration{token, key.publicKey(), challenge->nonce, signature}), now);
}

struct RelayCoreTest : ::testing::Test {
  RelayCoreTest() : core({tokenOf(1), tokenOf(2)}, Nonce{7}, RelayLimits{}, [this](const std::string& line) {
                      lines.push_back(line);
                    }) {}

  std::vector<Outgoing> send(const PeerAddress& from, const Message& message) {
    return core.receive(from, encode(message), now);
  }

  std::vector<Outgoing> registerHost(const PeerAddress& from, const crypto::Ed25519PrivateKey& key,
                                     Token token = tokenOf(1)) {
    return registerWith(core, from, key, now, token);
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
  const auto host = keyOf(9), intruder = keyOf(10);
  const auto challengeAt = [&](const PeerAddress& from) {
    return only<Challenge>(send(from, Hello{tokenOf(1), host.publicKey()}), from)->nonce;
  };
  const auto signedBy = [&](const crypto::Ed25519PrivateKey& key, const Nonce& nonce) {
    return *key.sign(registrationTranscript(host.publicKey(), nonce));
  };

  // Each case comes from an address of its own, so that each refusal is within its source's
  // share of log lines.
  struct Case {
    const char* name;
    std::function<Registration(const PeerAddress&)> make;
    RefusalReason reason;
  };
  const Case cases[] = {
      {"wrong token",
       [&](const PeerAddress& from) {
         const auto nonce = challengeAt(from);
         return Registration{tokenOf(3), host.publicKey(), nonce, signedBy(host, nonce)};
       },
       RefusalReason::badToken},
      {"signed by another key",
       [&](const PeerAddress& from) {
         const auto nonce = challengeAt(from);
         return Registration{tokenOf(1), host.publicKey(), nonce, signedBy(intruder, nonce)};
       },
       RefusalReason::badSignature},
      {"signature over another nonce",
       [&](const PeerAddress& from) {
         return Registration{tokenOf(1), host.publicKey(), challengeAt(from), signedBy(host, Nonce{1})};
       },
       RefusalReason::badSignature},
      {"challenge given to another address",
       [&](const PeerAddress&) {
         const auto nonce = challengeAt("192.0.2.200:4000");
         return Registration{tokenOf(1), host.publicKey(), nonce, signedBy(host, nonce)};
       },
       RefusalReason::staleChallenge},
      {"invented challenge",
       [&](const PeerAddress&) {
         return Registration{tokenOf(1), host.publicKey(), Nonce{5}, signedBy(host, Nonce{5})};
       },
       RefusalReason::staleChallenge},
  };
  int octet = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerAddress from = fmt::format("198.51.100.{}:4000", octet++);
    const auto registration = c.make(from);
    lines.clear();
    const auto refused = only<Refused>(send(from, registration), from);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason, c.reason);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("refused registration"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(from), std::string::npos) << lines[0];
  }
  EXPECT_EQ(core.hostCount(), 0u);

  // A challenge older than its lifetime no longer registers.
  const PeerAddress from = "198.51.100.7:4000";
  const auto nonce = challengeAt(from);
  now += 45;
  const auto stale = only<Refused>(send(from, Registration{tokenOf(1), host.publicKey(), nonce, signedBy(host, nonce)}), from);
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

// An office's hosts behind one NAT all start at once (after a power cut, or a relay restart):
// every one registers at the first try, and none uses up the address's budget, which only
// failures draw on; nor does a repeat of a registration whose answer was lost.
TEST_F(RelayCoreTest, AThousandHostsBehindOneAddressRegisterAtOnce) {
  constexpr int kHosts = 1000;
  std::vector<crypto::Ed25519PrivateKey> keys;
  for (int i = 0; i < kHosts; ++i) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = static_cast<std::uint8_t>(i);
    seed[1] = static_cast<std::uint8_t>(i >> 8);
    seed[2] = 0x5e;
    keys.push_back(*crypto::Ed25519PrivateKey::fromSeed(seed));
  }
  const auto portOf = [](int i) { return fmt::format("203.0.113.5:{}", 20000 + i); };
  int registered = 0;
  for (int i = 0; i < kHosts; ++i) {
    now += 0.001;
    registered += only<Registered>(registerHost(portOf(i), keys[i]), portOf(i)).has_value();
  }
  EXPECT_EQ(registered, kHosts);
  EXPECT_EQ(core.hostCount(), static_cast<std::size_t>(kHosts));
  // Every host's answer was lost, and each goes through hello and registration again.
  int repeated = 0;
  for (int i = 0; i < kHosts; ++i) repeated += only<Registered>(registerHost(portOf(i), keys[i]), portOf(i)).has_value();
  EXPECT_EQ(repeated, kHosts);
  EXPECT_EQ(core.hostCount(), static_cast<std::size_t>(kHosts));
}

// Whatever a flooder gets wrong, each refusal costs it one of its address's budget: past that
// it hears one rate refusal and then nothing for the rest of the window, not even for a hello
// that would have been good. Other addresses are served meanwhile, and the flooder again once
// its window ends.
TEST_F(RelayCoreTest, AFloodingAddressIsHeldToItsBudgetOfFailures) {
  const auto host = keyOf(9);
  const int budget = RelayLimits{}.failedRegistrationsPerAddress;
  const auto challengeAt = [&](const PeerAddress& from) {
    return only<Challenge>(send(from, Hello{tokenOf(1), host.publicKey()}), from)->nonce;
  };
  struct Case {
    const char* name;
    std::function<Message(const PeerAddress&)> attempt;  // made before the flood, while allowed
    RefusalReason reason;
  };
  const Case cases[] = {
      {"hello with a wrong token", [&](const PeerAddress&) { return Message{Hello{tokenOf(3), host.publicKey()}}; },
       RefusalReason::badToken},
      {"registration with a wrong token",
       [&](const PeerAddress& from) {
         const auto nonce = challengeAt(from);
         return Message{Registration{tokenOf(3), host.publicKey(), nonce,
                                     *host.sign(registrationTranscript(host.publicKey(), nonce))}};
       },
       RefusalReason::badToken},
      {"invented challenge",
       [&](const PeerAddress&) { return Message{Registration{tokenOf(1), host.publicKey(), Nonce{5}, Signature{}}}; },
       RefusalReason::staleChallenge},
      // The costly one: a fresh challenge makes the relay check the signature each time.
      {"forged signature",
       [&](const PeerAddress& from) {
         return Message{Registration{tokenOf(1), host.publicKey(), challengeAt(from), Signature{}}};
       },
       RefusalReason::badSignature},
  };
  int octet = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerAddress flooder = fmt::format("203.0.113.{}:999", octet++);
    const Message attempt = c.attempt(flooder);
    int failures = 0, rateRefusals = 0, unanswered = 0;
    for (int i = 0; i < 200; ++i) {
      const auto out = send(flooder, attempt);
      const auto refused = only<Refused>(out, flooder);
      ASSERT_TRUE(out.empty() || refused) << i;
      unanswered += out.empty();
      if (refused && refused->reason == c.reason) ++failures;
      if (refused && refused->reason == RefusalReason::rateLimited) ++rateRefusals;
    }
    EXPECT_EQ(failures, budget);
    EXPECT_EQ(rateRefusals, 1);
    EXPECT_EQ(unanswered, 200 - budget - 1);
    EXPECT_TRUE(send(flooder, Hello{tokenOf(1), keyOf(77).publicKey()}).empty());
    // Another address is served as ever.
    const PeerAddress neighbour = fmt::format("198.51.100.{}:4000", octet);
    EXPECT_TRUE(only<Registered>(registerHost(neighbour, keyOf(static_cast<std::uint8_t>(octet))), neighbour));
  }
  EXPECT_EQ(core.hostCount(), std::size(cases));
  now += RelayLimits{}.rateWindowSeconds;
  EXPECT_TRUE(only<Registered>(registerHost("203.0.113.10:999", keyOf(77)), "203.0.113.10:999"));
}

TEST_F(RelayCoreTest, SessionRequestsPerAddressAreLimitedToo) {
  ASSERT_TRUE(only<Registered>(registerHost("198.51.100.7:4000", keyOf(9)), "198.51.100.7:4000"));
  int refusedForRate = 0;
  for (int i = 0; i < RelayLimits{}.connectsPerAddress + 5; ++i) {
    auto refused = only<Refused>(send("192.0.2.3:5000", Connect{tokenOf(0xee), keyOf(9).publicKey()}), "192.0.2.3:5000");
    refusedForRate += refused && refused->reason == RefusalReason::rateLimited;
  }
  EXPECT_EQ(refusedForRate, 5);
  // The registration, the source's share of bad-token refusals, then the rate refusal once.
  EXPECT_EQ(lines.size(), 1 + static_cast<std::size_t>(RelayLimits{}.refusalLinesPerSource) + 1);
}

TEST_F(RelayCoreTest, HostsPerAddressAreBounded) {
  RelayLimits limits;
  limits.hostsPerAddress = 2;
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

  // The forwarding path without copies names the destination and leaves the datagram as it came.
  const auto routed = core.route(client, encode(Data{session->session, packet}), now);
  ASSERT_NE(routed.forwardTo, nullptr);
  EXPECT_EQ(*routed.forwardTo, host);
  EXPECT_TRUE(routed.answers.empty());
  EXPECT_EQ(core.route(stranger, encode(Data{session->session, packet}), now).forwardTo, nullptr);
  const Bytes header = {0x0a, 0, 0, 0, 0, 0, 0, 0};  // one byte short of a data message
  EXPECT_EQ(core.route(client, header, now).forwardTo, nullptr);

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

TEST(RelaySourceTest, OneIPv4AddressOrOneIPv6SlashSixtyFourIsOneSource) {
  const std::pair<PeerAddress, SourceKey> cases[] = {
      {"198.51.100.7:4000", "198.51.100.7"},
      {"198.51.100.7:4001", "198.51.100.7"},
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:9", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::1]:10", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]:10", "2001:db8:1:3::/64"},
      {"[::ffff:192.0.2.1]:5", "192.0.2.1"},
      {"not-an-ip:77", "not-an-ip"},
  };
  for (const auto& [address, source] : cases) EXPECT_EQ(sourceOf(address), source) << address;
}

// One machine holds every port of its IP (and usually a whole IPv6 /64): a source that
// changes ports for each request still gets one source's share.
TEST_F(RelayCoreTest, PerAddressLimitsCountAnIPOnManyPortsAsOneSource) {
  RelayLimits limits;
  limits.hostsPerAddress = 3;
  limits.sessionsPerAddress = 2;
  RelayCore relay({tokenOf(1)}, Nonce{}, limits, nullptr);

  struct Case {
    const char* name;
    std::function<PeerAddress(int)> address;  // the i-th port of one source
  };
  const Case sources[] = {
      {"IPv4", [](int i) { return fmt::format("203.0.113.9:{}", 20000 + i); }},
      {"IPv6 /64", [](int i) { return fmt::format("[2001:db8:7:7::{:x}]:{}", 1 + i, 20000 + i); }},
  };
  std::uint8_t seed = 1;
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    int registered = 0, sessions = 0;
    for (int i = 0; i < 8; ++i) {
      registered += only<Registered>(registerWith(relay, source.address(i), keyOf(seed++), now), source.address(i))
                        .has_value();
    }
    EXPECT_EQ(registered, 3);
    for (int i = 0; i < 8; ++i) {
      const auto client = source.address(100 + i);
      sessions += only<SessionOpened>(relay.receive(client, encode(Connect{tokenOf(1), keyOf(1).publicKey()}), now),
                                      client)
                      .has_value();
    }
    EXPECT_EQ(sessions, 2);
  }
  // Another /64 of the same network is another source.
  EXPECT_TRUE(only<Registered>(registerWith(relay, "[2001:db8:7:8::1]:1", keyOf(99), now), "[2001:db8:7:8::1]:1"));

  // The budget of failures goes by source too: wrong-token hellos from 40 ports of one IP get
  // the window's ten refusals between them, then one rate refusal, then nothing.
  int badTokens = 0, answered = 0;
  for (int i = 0; i < 40; ++i) {
    const auto from = fmt::format("192.0.2.44:{}", 1000 + i);
    const auto out = core.receive(from, encode(Hello{tokenOf(0xee), keyOf(5).publicKey()}), now);
    answered += !out.empty();
    const auto refused = only<Refused>(out, from);
    badTokens += refused && refused->reason == RefusalReason::badToken;
  }
  EXPECT_EQ(badTokens, RelayLimits{}.failedRegistrationsPerAddress);
  EXPECT_EQ(answered, badTokens + 1);
}

// Every refused packet is either written as a line or counted in a "(N suppressed)" report;
// one source gets a few lines per window, all sources together a bounded number.
TEST_F(RelayCoreTest, RefusalLinesAreBudgetedPerSourceAndOverall) {
  const auto suppressedIn = [](const std::vector<std::string>& log) {
    int total = 0;
    for (const auto& line : log) {
      const auto at = line.find(" suppressed)");
      if (at == std::string::npos) continue;
      total += std::stoi(line.substr(line.rfind('(', at) + 1));
    }
    return total;
  };
  const auto refusalLines = [](const std::vector<std::string>& log) {
    return std::count_if(log.begin(), log.end(), [](const auto& line) { return line.starts_with("relay: refused"); });
  };
  ASSERT_TRUE(only<Registered>(registerHost("198.51.100.7:4000", keyOf(9)), "198.51.100.7:4000"));
  lines.clear();

  // One IP on 2,000 ports sends 40,000 forged packets over a minute. Connects are each
  // refused; hellos and registrations past the address's budget are dropped unanswered.
  const auto host = keyOf(9);
  const Registration forged{tokenOf(1), host.publicKey(), Nonce{3}, Signature{}};
  const double start = now;
  int refusals = 0;
  for (int i = 0; i < 40000; ++i) {
    now = start + i * 0.0015;
    const auto from = fmt::format("203.0.113.5:{}", 10000 + i % 2000);
    const Message message = i % 3 == 0   ? Message{Hello{tokenOf(0xee), host.publicKey()}}
                            : i % 3 == 1 ? Message{forged}
                                         : Message{Connect{tokenOf(0xee), host.publicKey()}};
    const auto out = send(from, message);
    if (i % 3 == 2) {
      ASSERT_TRUE(only<Refused>(out, from));
    }
    refusals += only<Refused>(out, from).has_value();
  }
  EXPECT_EQ(refusals, (40000 + 1) / 3 + RelayLimits{}.failedRegistrationsPerAddress + 1);
  now = start + RelayLimits{}.rateWindowSeconds + 1;
  core.expire(now);
  // Each of the two attempt windows: the source's share, then its one rate-limit line.
  EXPECT_EQ(refusalLines(lines), 2 * (RelayLimits{}.refusalLinesPerSource + 1));
  EXPECT_EQ(refusalLines(lines) + suppressedIn(lines), refusals);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("suppressed"), std::string::npos) << lines.back();

  // A spoofed flood from 10,000 addresses stays within the relay-wide budget.
  lines.clear();
  for (int i = 0; i < 10000; ++i) {
    const auto from = fmt::format("10.{}.{}.1:5", i / 250, i % 250);
    ASSERT_TRUE(only<Refused>(send(from, Connect{tokenOf(0xee), host.publicKey()}), from));
  }
  now += RelayLimits{}.rateWindowSeconds;
  core.expire(now);
  EXPECT_EQ(refusalLines(lines), RelayLimits{}.refusalLinesPerWindow);
  EXPECT_EQ(suppressedIn(lines), 10000 - RelayLimits{}.refusalLinesPerWindow);
}

// Sources refused by a per-token cap leave nothing behind but their short-lived rate windows,
// which are bounded and end; a repeated connect finds its session through the index.
TEST_F(RelayCoreTest, RefusedFloodLeavesTheTablesBounded) {
  RelayLimits limits;
  limits.hostsPerToken = 1;
  limits.sessionsPerToken = 2;
  limits.trackedAddresses = 5000;
  RelayCore relay({tokenOf(1)}, Nonce{}, limits, nullptr);
  const auto host = keyOf(9);
  ASSERT_TRUE(only<Registered>(registerWith(relay, "198.51.100.7:4000", host, now), "198.51.100.7:4000"));
  const auto connect = encode(Connect{tokenOf(1), host.publicKey()});
  const auto first = only<SessionOpened>(relay.receive("192.0.2.1:1", connect, now), "192.0.2.1:1");
  ASSERT_TRUE(first);
  const auto second = only<SessionOpened>(relay.receive("[2001:db8::1]:1", connect, now), "[2001:db8::1]:1");
  ASSERT_TRUE(second);
  // A repeated connect (its answer was lost) gets its session again, found in the index.
  const auto again = only<SessionOpened>(relay.receive("192.0.2.1:1", connect, now), "192.0.2.1:1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session, first->session);

  // Five minutes of connects from 20,000 new sources a minute, every one refused by the
  // per-token cap, and registrations refused the same way. The host and the two clients keep
  // their registration and sessions alive, and the relay ticks once a second.
  for (int minute = 0; minute < 5; ++minute) {
    for (int i = 0; i < 20000; ++i) {
      now += 60.0 / 20000;
      const auto from = fmt::format("10.{}.{}.{}:7", minute, i / 250, i % 250);
      const auto refused = only<Refused>(relay.receive(from, connect, now), from);
      ASSERT_TRUE(refused);
      ASSERT_TRUE(refused->reason == RefusalReason::rateLimited || refused->reason == RefusalReason::tooManySessions);
      if (i % 100 == 0) {
        const auto registrant = fmt::format("172.16.{}.{}:7", minute, i / 100);
        const auto refusedHost =
            only<Refused>(registerWith(relay, registrant, keyOf(static_cast<std::uint8_t>(10 + i / 100)), now), registrant);
        ASSERT_TRUE(refusedHost);
        EXPECT_EQ(refusedHost->reason, RefusalReason::tooManyHosts);
      }
      if (i % 333 == 0) {
        ASSERT_TRUE(only<KeepAliveAck>(relay.receive("198.51.100.7:4000", encode(KeepAlive{host.publicKey()}), now),
                                       "198.51.100.7:4000"));
        if (i % 3330 == 0) {
          ASSERT_TRUE(only<Data>(relay.receive("192.0.2.1:1", encode(Data{first->session, {0x40}}), now),
                                 "198.51.100.7:4000"));
          ASSERT_TRUE(only<Data>(relay.receive("[2001:db8::1]:1", encode(Data{second->session, {0x40}}), now),
                                 "198.51.100.7:4000"));
        }
        relay.expire(now);
        const auto sizes = relay.tableSizes();
        ASSERT_LE(sizes.connectWindows, limits.trackedAddresses);
        ASSERT_LE(sizes.registrationWindows, 205u);  // a window of registrants, and a tick's more
        ASSERT_EQ(sizes.sessionsBySource, 2u);
        ASSERT_EQ(sizes.hostsBySource, 1u);
      }
    }
  }
  EXPECT_EQ(relay.tableSizes().sessionIndex, 2u);

  // Once the flood stops, its windows end and the sessions expire with their index entries.
  now += limits.sessionIdleSeconds + limits.rateWindowSeconds;
  relay.expire(now);
  EXPECT_EQ(relay.tableSizes(), RelayCore::TableSizes{});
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
