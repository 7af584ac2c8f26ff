#include "core/protocol/lan_session_crypto.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/crypto/random.h"

namespace tavrel {
namespace {

using SessionDirection = LANSessionCrypto::Direction;
using SessionError = LANSessionCrypto::SessionError;
using Engine = crypto::KeyedAesGcm::Engine;

constexpr std::uint64_t kLastCounter = std::numeric_limits<std::uint64_t>::max();

// Both ends of one session, derived as host and device derive them.
struct CryptoSessionPair {
  std::shared_ptr<LANSessionCrypto> host;
  std::shared_ptr<LANSessionCrypto> device;
};

// One handshake's keys and transcript, from which either end derives its session, as often
// and with whichever AES-GCM engine a test wants.
struct Handshake {
  crypto::X25519PrivateKey hostKey = *LANSessionCrypto::generateEphemeralPrivateKey();
  crypto::X25519PrivateKey deviceKey = *LANSessionCrypto::generateEphemeralPrivateKey();
  Bytes transcript = LANSessionCrypto::sessionTranscript(*crypto::randomBytes(32), "mac", "phone",
                                                         LANSessionCrypto::publicKeyBytes(deviceKey),
                                                         LANSessionCrypto::publicKeyBytes(hostKey));

  std::shared_ptr<LANSessionCrypto> host(std::optional<Engine> engine = std::nullopt) const {
    return derive(hostKey, deviceKey, engine);
  }
  std::shared_ptr<LANSessionCrypto> device(std::optional<Engine> engine = std::nullopt) const {
    return derive(deviceKey, hostKey, engine);
  }

 private:
  std::shared_ptr<LANSessionCrypto> derive(const crypto::X25519PrivateKey& local, const crypto::X25519PrivateKey& remote,
                                           std::optional<Engine> engine) const {
    auto session = LANSessionCrypto::deriveSession(local, LANSessionCrypto::publicKeyBytes(remote), transcript, engine);
    EXPECT_TRUE(session);
    return session ? *session : nullptr;
  }
};

CryptoSessionPair makePair() {
  const Handshake handshake;
  return {handshake.host(), handshake.device()};
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::uint64_t counterOf(const Bytes& blob) { return link_seal::counterOf(blob); }

// A blob sealed by `sender` in `direction` at each of `counters`, in that order.
std::vector<Bytes> sealAt(LANSessionCrypto& sender, SessionDirection direction, std::initializer_list<std::uint64_t> counters) {
  std::vector<Bytes> out;
  for (std::uint64_t c : counters) {
    sender.setSendCounterForTesting(direction, c);
    auto blob = sender.seal(direction, text("payload"));
    EXPECT_TRUE(blob);
    out.push_back(*blob);
  }
  return out;
}

TEST(ReplayWindow, AcceptsNewAndRecentNumbersOnceAndRefusesTheTooOld) {
  ReplayWindow window;
  struct Step {
    std::uint64_t sequence;
    bool accepted;
  };
  const Step steps[] = {
      {5000, true},  // the first number of a window, whatever it is
      {3977, true},  {3977, false},  // 1023 behind: once
      {3976, false},                 // 1024 behind: too old
      {5000, false}, {4999, true},   {5001, true}, {5001, false},
      {7000, true},                  // a jump of 1024 or more clears the whole window
      {5976, false},                 // 7000 - 5976 = 1024
      {6000, true},  {6000, false},  {5977, true},
      {7003, true},  {7001, true},   {7002, true}, {7002, false},
      {kLastCounter, true},  {kLastCounter - 1023, true}, {kLastCounter - 1024, false},
  };
  for (const auto& step : steps) {
    const bool checked = window.check(step.sequence);
    const ReplayWindow before = window;
    EXPECT_EQ(window.commit(step.sequence), step.accepted) << step.sequence;
    EXPECT_EQ(checked, step.accepted) << "check and commit agree on " << step.sequence;
    if (!step.accepted) {
      EXPECT_EQ(window, before) << "a refusal changes nothing: " << step.sequence;
    }
  }
}

TEST(ReplayWindow, AdvancingClearsOnlyTheNumbersSkipped) {
  ReplayWindow window;
  for (std::uint64_t s = 0; s < 1024; ++s) ASSERT_TRUE(window.commit(s));
  // 1024..1029 take the bits of 0..5 and 1030 that of 6: those are cleared or reused, while 7
  // and up stay recorded.
  ASSERT_TRUE(window.commit(1030));
  EXPECT_FALSE(window.check(7));
  EXPECT_FALSE(window.check(1023));
  for (std::uint64_t s = 1024; s < 1030; ++s) EXPECT_TRUE(window.check(s)) << s;
  EXPECT_FALSE(window.check(6)) << "1024 behind";
}

TEST(LANSessionCrypto, BothEndsDeriveKeysThatOpenEachOthersBlobsInEveryDirection) {
  auto [host, device] = makePair();
  struct Route {
    LANSessionCrypto* sender;
    LANSessionCrypto* receiver;
    SessionDirection direction;
  };
  const Route routes[] = {{device.get(), host.get(), SessionDirection::tcpC2S},
                          {host.get(), device.get(), SessionDirection::tcpS2C},
                          {host.get(), device.get(), SessionDirection::udpS2C},
                          {device.get(), host.get(), SessionDirection::udpC2S}};
  for (const auto& route : routes) {
    const Bytes first = *route.sender->seal(route.direction, text("same"));
    const Bytes second = *route.sender->seal(route.direction, text("same"));
    ASSERT_EQ(first.size(), 4 + 28u);
    EXPECT_NE(first, second) << "counters 0 and 1 give different blobs";
    EXPECT_EQ(counterOf(first), 0u);
    EXPECT_EQ(counterOf(second), 1u);
    EXPECT_EQ(route.receiver->unseal(route.direction, first), text("same"));
    EXPECT_EQ(route.receiver->unseal(route.direction, second), text("same"));
  }
  // No other direction opens a blob, even at the counter that direction expects next: another
  // key, and associated data that names the direction.
  for (std::uint8_t sealedIn = 1; sealedIn <= 4; ++sealedIn) {
    for (std::uint8_t openedIn = 1; openedIn <= 4; ++openedIn) {
      if (sealedIn == openedIn) continue;
      auto fresh = makePair();
      const Bytes blob = *fresh.host->seal(*LANSessionCrypto::direction(sealedIn), text("x"));
      EXPECT_EQ(fresh.device->unseal(*LANSessionCrypto::direction(openedIn), blob).error(), SessionError::openFailed)
          << int(sealedIn) << " -> " << int(openedIn);
    }
  }
  EXPECT_FALSE(LANSessionCrypto::direction(0));
  EXPECT_FALSE(LANSessionCrypto::direction(5));
}

TEST(LANSessionCrypto, TCPBodiesOpenOnlyAtTheNextCounterAndOnce) {
  auto [host, device] = makePair();
  std::vector<Bytes> bodies;
  for (const Bytes& blob : sealAt(*device, SessionDirection::tcpC2S, {0, 1, 2})) {
    Bytes body{LANSessionCrypto::sealedTCPMarker};
    body.insert(body.end(), blob.begin(), blob.end());
    bodies.push_back(std::move(body));
  }
  EXPECT_EQ(host->openTCPBodyClientToServer(bodies[1]).error(), SessionError::outOfOrder) << "counter 1 first";
  EXPECT_EQ(host->expectedCounter(SessionDirection::tcpC2S), 0u);
  EXPECT_EQ(host->openTCPBodyClientToServer(bodies[0]), text("payload"));
  EXPECT_EQ(host->openTCPBodyClientToServer(bodies[0]).error(), SessionError::outOfOrder) << "opened twice";
  EXPECT_EQ(host->openTCPBodyClientToServer(bodies[2]).error(), SessionError::outOfOrder) << "skips 1";
  EXPECT_EQ(host->openTCPBodyClientToServer(bodies[1]), text("payload"));
  EXPECT_EQ(host->openTCPBodyClientToServer(bodies[2]), text("payload"));
  EXPECT_EQ(host->expectedCounter(SessionDirection::tcpC2S), 3u);
}

TEST(LANSessionCrypto, ConcurrentSealsOfOneDirectionGetDistinctCounters) {
  auto [host, device] = makePair();
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::vector<std::uint64_t>> counters(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (auto blob = host->sealUDPS2C(text("frame"))) counters[t].push_back(counterOf(*blob));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& list : counters) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*all.rbegin(), std::uint64_t{kThreads * kEach - 1});
  EXPECT_EQ(host->sendCounter(SessionDirection::udpS2C), std::uint64_t{kThreads * kEach});
}

// Seals under one engine, opened under the other: parameter is the sealing end's engine.
class LANSessionCryptoEngines : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (!crypto::KeyedAesGcm::engineAvailable(Engine::ipsecMb)) GTEST_SKIP() << "only one engine here";
  }
  static Engine other(Engine engine) { return engine == Engine::openssl ? Engine::ipsecMb : Engine::openssl; }
};

INSTANTIATE_TEST_SUITE_P(Engines, LANSessionCryptoEngines, ::testing::Values(Engine::openssl, Engine::ipsecMb),
                         [](const auto& info) { return info.param == Engine::openssl ? "openssl" : "ipsecMb"; });

// Threads seal a UDP and a TCP direction at once through one session: every blob gets its own
// counter, opens under the other engine (each TCP blob in counter order), and has the bytes
// the other engine seals at that counter.
TEST_P(LANSessionCryptoEngines, ConcurrentSealsGetDistinctCountersAndOpenUnderTheOtherEngine) {
  const Handshake handshake;
  const auto host = handshake.host(GetParam());
  const auto device = handshake.device(other(GetParam()));
  const auto twin = handshake.host(other(GetParam()));
  ASSERT_TRUE(host && device && twin);
  constexpr int kThreads = 4, kEach = 200;
  struct Sealed {
    SessionDirection direction;
    Bytes plaintext;
    Bytes blob;
  };
  std::vector<std::vector<Sealed>> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const SessionDirection direction = i % 2 == 0 ? SessionDirection::udpS2C : SessionDirection::tcpS2C;
        Bytes plaintext(static_cast<std::size_t>(1 + i * 7), static_cast<std::uint8_t>(t * kEach + i));
        if (auto blob = host->seal(direction, plaintext)) {
          sealed[t].push_back({direction, std::move(plaintext), std::move(*blob)});
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::map<SessionDirection, std::map<std::uint64_t, const Sealed*>> byCounter;
  for (const auto& list : sealed) {
    ASSERT_EQ(list.size(), std::size_t{kEach});
    for (const Sealed& one : list) {
      EXPECT_TRUE(byCounter[one.direction].emplace(counterOf(one.blob), &one).second) << "a counter used twice";
    }
  }
  constexpr std::uint64_t kPerDirection = kThreads * kEach / 2;
  for (SessionDirection direction : {SessionDirection::udpS2C, SessionDirection::tcpS2C}) {
    const auto& blobs = byCounter[direction];
    ASSERT_EQ(blobs.size(), kPerDirection);
    EXPECT_EQ(blobs.rbegin()->first, kPerDirection - 1);
    EXPECT_EQ(host->sendCounter(direction), kPerDirection);
    for (const auto& [counter, one] : blobs) {
      EXPECT_EQ(device->unseal(direction, one->blob), one->plaintext) << counter;
      twin->setSendCounterForTesting(direction, counter);
      EXPECT_EQ(twin->seal(direction, one->plaintext), one->blob) << counter;
    }
  }
  EXPECT_EQ(device->expectedCounter(SessionDirection::tcpS2C), kPerDirection);
}

// Threads racing over the end of the counter space: each of the last usable counters is
// handed out once, every other seal fails, and the counter never wraps back to reuse a nonce.
TEST(LANSessionCrypto, ConcurrentSealsAtTheEndOfTheCountersGetEachLastOneOnce) {
  auto [host, device] = makePair();
  constexpr int kThreads = 4, kEach = 50;
  host->setSendCounterForTesting(SessionDirection::udpS2C, kLastCounter - 3);
  std::vector<std::vector<Bytes>> blobs(kThreads);
  std::vector<int> wrapped(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto blob = host->sealUDPS2C(text("end"));
        if (blob) {
          blobs[t].push_back(*blob);
        } else if (blob.error() == SessionError::counterWrapped) {
          ++wrapped[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::multiset<std::uint64_t> counters;
  int failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (const Bytes& blob : blobs[t]) {
      counters.insert(counterOf(blob));
      EXPECT_EQ(device->openUDPS2C(blob), text("end"));
    }
    failures += wrapped[t];
  }
  EXPECT_EQ(counters, (std::multiset<std::uint64_t>{kLastCounter - 3, kLastCounter - 2, kLastCounter - 1}));
  EXPECT_EQ(failures, kThreads * kEach - 3) << "every other seal fails as wrapped";
  EXPECT_EQ(host->sendCounter(SessionDirection::udpS2C), kLastCounter);
}

TEST(LANSessionCrypto, UDPOpensOutOfOrderButNeverTwice) {
  auto [host, device] = makePair();
  const auto blobs = sealAt(*host, SessionDirection::udpS2C, {5000, 3977, 3976, 7000});
  EXPECT_TRUE(device->unseal(SessionDirection::udpS2C, blobs[0]));
  EXPECT_TRUE(device->unseal(SessionDirection::udpS2C, blobs[1]));
  EXPECT_EQ(device->unseal(SessionDirection::udpS2C, blobs[1]).error(), SessionError::replayed);
  EXPECT_EQ(device->unseal(SessionDirection::udpS2C, blobs[2]).error(), SessionError::replayed) << "too old";
  EXPECT_TRUE(device->unseal(SessionDirection::udpS2C, blobs[3]));
  EXPECT_EQ(device->replayWindow(SessionDirection::udpS2C).highest, 7000u);
}

TEST(LANSessionCrypto, ADamagedOrForgedBlobChangesNoState) {
  auto [host, device] = makePair();
  for (SessionDirection direction : {SessionDirection::tcpC2S, SessionDirection::udpC2S}) {
    const Bytes genuine = *device->seal(direction, text("genuine"));
    const std::size_t positions[] = {0, 3, 4, 11, 12, genuine.size() - 17, genuine.size() - 1};
    for (std::size_t at : positions) {
      Bytes tampered = genuine;
      tampered[at] ^= 0x40;
      const auto window = host->replayWindow(direction);
      const auto expected = host->expectedCounter(direction);
      const auto opened = host->unseal(direction, tampered);
      ASSERT_FALSE(opened) << at;
      // A changed counter byte may also be refused before decryption; either way nothing moved.
      EXPECT_NE(opened.error(), SessionError::invalidSealedBlob) << at;
      EXPECT_EQ(host->replayWindow(direction), window) << at;
      EXPECT_EQ(host->expectedCounter(direction), expected) << at;
    }
    EXPECT_EQ(host->unseal(direction, genuine), text("genuine")) << "the genuine blob still opens";
  }
}

TEST(LANSessionCrypto, SizesAndMarkersOfBlobsAndBodies) {
  auto [host, device] = makePair();
  EXPECT_EQ(host->unseal(SessionDirection::tcpC2S, Bytes(27)).error(), SessionError::invalidSealedBlob);
  const Bytes empty = *device->seal(SessionDirection::tcpC2S, {});
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_EQ(host->unseal(SessionDirection::tcpC2S, empty), Bytes{}) << "an empty plaintext opens";

  const Bytes body = *host->sealTCPBodyServerToClient(text("hi"));
  ASSERT_EQ(body.size(), 2 + 29u);
  EXPECT_EQ(body[0], LANSessionCrypto::sealedTCPMarker);
  for (const Bytes& bad : {Bytes{}, Bytes{0x01}, Bytes{0x02, 0x00}}) {
    EXPECT_EQ(device->openTCPBodyServerToClient(bad).error(), SessionError::invalidSealedBlob);
  }
  Bytes unmarked = body;
  unmarked[0] = 0x00;
  EXPECT_EQ(device->openTCPBodyServerToClient(unmarked).error(), SessionError::invalidSealedBlob);
  EXPECT_EQ(device->expectedCounter(SessionDirection::tcpS2C), 0u);
  EXPECT_EQ(device->openTCPBodyServerToClient(body), text("hi"));
}

TEST(LANSessionCrypto, ACounterAtItsMaximumFailsEverySeal) {
  auto [host, device] = makePair();
  host->setSendCounterForTesting(SessionDirection::udpS2C, kLastCounter - 1);
  const Bytes last = *host->sealUDPS2C(text("last"));
  EXPECT_EQ(counterOf(last), kLastCounter - 1) << "the last usable counter";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(host->sealUDPS2C(text("more")).error(), SessionError::counterWrapped);
    EXPECT_EQ(host->sendCounter(SessionDirection::udpS2C), kLastCounter);
  }
  EXPECT_EQ(device->openUDPS2C(last), text("last"));
  EXPECT_TRUE(host->sealTCPServerToClient(text("other direction"))) << "counters are per direction";
}

TEST(LANSessionCrypto, SealsIntoAReusedBufferAndInPlace) {
  auto [host, device] = makePair();
  const Bytes frame(100 * 1024, 0x5A);
  Bytes packet(frame.size() + LANSessionCrypto::sealOverhead);
  ASSERT_TRUE(host->sealInto(SessionDirection::udpS2C, frame, packet));
  Bytes opened(frame.size());
  ASSERT_TRUE(device->openInto(SessionDirection::udpS2C, packet, opened));
  EXPECT_EQ(opened, frame);

  // The encoder may write the frame right after the nonce's room and seal it where it is.
  Bytes inPlace(packet.size());
  std::copy(frame.begin(), frame.end(), inPlace.begin() + LANSessionCrypto::gcmNonceLength);
  ASSERT_TRUE(host->sealInto(SessionDirection::udpS2C,
                             ByteView(inPlace).subspan(LANSessionCrypto::gcmNonceLength, frame.size()), inPlace));
  EXPECT_EQ(device->openUDPS2C(inPlace), frame);

  EXPECT_EQ(host->sealInto(SessionDirection::udpS2C, frame, std::span(packet).first(10)).error(),
            SessionError::invalidSealedBlob);
  EXPECT_EQ(device->openInto(SessionDirection::udpS2C, packet, std::span(opened).first(10)).error(),
            SessionError::invalidSealedBlob);
}

TEST(LANSessionCrypto, DerivationRefusesRemoteKeysOfTheWrongLengthOrOrder) {
  auto key = *LANSessionCrypto::generateEphemeralPrivateKey();
  for (std::size_t length : {0u, 31u, 33u}) {
    auto derived = LANSessionCrypto::deriveSession(key, Bytes(length, 9), Bytes{});
    ASSERT_FALSE(derived) << length;
    EXPECT_EQ(derived.error(), LANSessionCrypto::DeriveError{SessionError::badEphemeralKey});
    EXPECT_EQ(derived.error().description(), "Invalid X25519 key");
  }
  if (!crypto::KeyedAesGcm::engineAvailable(Engine::ipsecMb)) {
    auto remote = *LANSessionCrypto::generateEphemeralPrivateKey();
    auto missing = LANSessionCrypto::deriveSession(key, LANSessionCrypto::publicKeyBytes(remote), Bytes{}, Engine::ipsecMb);
    ASSERT_FALSE(missing) << "an engine this machine lacks";
    EXPECT_EQ(missing.error(), LANSessionCrypto::DeriveError{crypto::CryptoError::internalFailure});
  }
  // The all-zero point would give every peer the same, known secret.
  auto lowOrder = LANSessionCrypto::deriveSession(key, Bytes(32, 0), Bytes{});
  ASSERT_FALSE(lowOrder);
  EXPECT_EQ(lowOrder.error(), LANSessionCrypto::DeriveError{crypto::CryptoError::weakSharedSecret});
}

TEST(LANSessionCrypto, ErrorTexts) {
  const std::pair<SessionError, std::string_view> texts[] = {
      {SessionError::notArmed, "LAN session not armed"},
      {SessionError::invalidSealedBlob, "Invalid LAN sealed blob"},
      {SessionError::openFailed, "LAN decrypt failed"},
      {SessionError::counterWrapped, "LAN nonce counter wrapped"},
      {SessionError::badEphemeralKey, "Invalid X25519 key"},
      {SessionError::replayed, "LAN datagram replayed or too old"},
      {SessionError::outOfOrder, "LAN control message replayed or out of order"},
  };
  for (auto [error, expected] : texts) EXPECT_EQ(LANSessionCrypto::describe(error), expected);
}

}  // namespace
}  // namespace tavrel
