// Drives the relay's datagram handling with a script of steps from many sources: raw bytes,
// and the steps a fuzzer cannot forge on its own (a signed registration, a connect to a
// registered host, data on an open session, time passing). After every step the tables that
// grow with sources must stay within the limits, and everything the relay sends must be a
// well-formed relay message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/crypto/ed25519.h"
#include "relay/relay_core.h"

using namespace tavrel;
using namespace tavrel::relay;

namespace {

// Reads the script; past its end every read gives zeros.
struct Script {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool done() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  Bytes take(std::size_t count) {
    const std::size_t n = std::min(count, size - std::min(at, size));
    Bytes out(data + at, data + at + n);
    at += n;
    return out;
  }
};

Token tokenOf(std::uint8_t fill) {
  Token token{};
  token.fill(fill);
  return token;
}

const std::array<PeerAddress, 8> kSources = {
    "198.51.100.1:4000", "198.51.100.1:4001", "198.51.100.2:9",     "203.0.113.7:65535",
    "[2001:db8::1]:443", "[2001:db8::2]:443", "[2001:db8:1::1]:80", "not an address"};

const std::vector<crypto::Ed25519PrivateKey>& keys() {
  static const auto made = [] {
    std::vector<crypto::Ed25519PrivateKey> list;
    for (std::uint8_t i = 1; i <= 4; ++i) {
      std::array<std::uint8_t, 32> seed{};
      seed.fill(i);
      list.push_back(*crypto::Ed25519PrivateKey::fromSeed(seed));
    }
    return list;
  }();
  return made;
}

struct Run {
  RelayLimits limits;
  RelayCore core;
  double now = 1000;
  std::vector<std::uint64_t> sessions;

  Run() : limits(smallLimits()), core({tokenOf(1), tokenOf(2)}, Nonce{7}, limits, [](const std::string&) {}) {}

  static RelayLimits smallLimits() {
    RelayLimits limits;
    limits.failedRegistrationsPerAddress = 6;
    limits.connectsPerAddress = 6;
    limits.trackedAddresses = 5;
    limits.hostsPerAddress = 2;
    limits.hostsPerToken = 3;
    limits.sessionsPerAddress = 2;
    limits.sessionsPerToken = 4;
    return limits;
  }

  std::vector<Outgoing> send(const PeerAddress& from, const Message& message) {
    return check(core.receive(from, encode(message), now));
  }

  std::vector<Outgoing> check(std::vector<Outgoing> out) {
    for (const auto& packet : out) {
      const auto decoded = decode(packet.datagram);
      // Punches and data carry what peers sent; every other reply is the relay's own.
      if (!decoded) __builtin_trap();
      if (const auto* opened = std::get_if<SessionOpened>(&*decoded)) sessions.push_back(opened->session);
    }
    const auto sizes = core.tableSizes();
    if (sizes.registrationWindows > limits.trackedAddresses || sizes.connectWindows > limits.trackedAddresses) {
      __builtin_trap();
    }
    if (sizes.hostsBySource > core.hostCount() || sizes.sessionsBySource > core.sessionCount()) __builtin_trap();
    if (sizes.sessionIndex > core.sessionCount()) __builtin_trap();
    if (core.hostCount() > limits.hostsPerToken * 2) __builtin_trap();
    if (core.sessionCount() > limits.sessionsPerToken * 2) __builtin_trap();
    return out;
  }

  void registerHost(const PeerAddress& from, const crypto::Ed25519PrivateKey& key, const Token& token) {
    for (const auto& packet : send(from, Hello{token, key.publicKey()})) {
      const auto message = decode(packet.datagram);
      const auto* challenge = message ? std::get_if<Challenge>(&*message) : nullptr;
      if (!challenge || packet.to != from) continue;
      const auto signature = key.sign(registrationTranscript(key.publicKey(), challenge->nonce));
      if (signature) send(from, Registration{token, key.publicKey(), challenge->nonce, *signature});
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  Script script{bytes, size};
  Run run;
  for (int step = 0; step < 256 && !script.done(); ++step) {
    const std::uint8_t op = script.byte();
    const PeerAddress& from = kSources[script.byte() % kSources.size()];
    const Token token = tokenOf(static_cast<std::uint8_t>(script.byte() % 3));
    switch (op % 6) {
      case 0: {  // raw bytes
        const Bytes datagram = script.take(script.byte());
        run.check(run.core.receive(from, datagram, run.now));
        break;
      }
      case 1:
        run.registerHost(from, keys()[script.byte() % keys().size()], token);
        break;
      case 2:
        run.send(from, Connect{token, keys()[script.byte() % keys().size()].publicKey()});
        break;
      case 3:
        if (!run.sessions.empty()) {
          const std::uint64_t session = run.sessions[script.byte() % run.sessions.size()];
          run.send(from, Data{session, script.take(script.byte() % 64)});
        }
        break;
      case 4:
        run.send(from, KeepAlive{keys()[script.byte() % keys().size()].publicKey()});
        break;
      case 5:
        run.now += script.byte();
        run.core.expire(run.now);
        run.check({});
        break;
    }
  }
  return 0;
}
