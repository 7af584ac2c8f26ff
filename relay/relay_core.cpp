#include "relay/relay_core.h"

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/crypto/ed25519.h"
#include "base/crypto/random.h"
#include "base/crypto/secret_bytes.h"
#include "base/crypto/sha256.h"

namespace tavrel::relay {
namespace {

template <class... T>
std::vector<Outgoing> one(const PeerAddress& to, T&&... message) {
  std::vector<Outgoing> out;
  (out.push_back(Outgoing{to, encode(Message{std::forward<T>(message)})}), ...);
  return out;
}

const char* reasonText(RefusalReason reason) {
  switch (reason) {
    case RefusalReason::badToken: return "bad access token";
    case RefusalReason::badSignature: return "signature does not verify against the identifier";
    case RefusalReason::staleChallenge: return "stale or foreign challenge";
    case RefusalReason::rateLimited: return "too many attempts from this address";
    case RefusalReason::tooManyHosts: return "too many registered hosts";
    case RefusalReason::tooManySessions: return "too many sessions";
    case RefusalReason::unknownHost: return "no such host is registered";
    case RefusalReason::notRegistered: return "not registered";
    case RefusalReason::unknownSession: return "no such session";
  }
  return "refused";
}

}  // namespace

SourceKey sourceOf(const PeerAddress& address) {
  const auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::error_code error;
  const auto ip = asio::ip::make_address(host, error);
  if (error) return host;
  if (ip.is_v4()) return ip.to_string();
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string shortKey(const EndpointKey& id) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}", id[0], id[1], id[2], id[3], id[4]);
}

RelayCore::RelayCore(std::vector<Token> tokens, Nonce secret, RelayLimits limits, Log log)
    : tokens_(std::move(tokens)),
      secret_(secret),
      limits_(limits),
      log_(std::move(log)),
      hostsByToken_(tokens_.size(), 0),
      sessionsByToken_(tokens_.size(), 0),
      refusalLines_(limits_.refusalLinesPerWindow, limits_.rateWindowSeconds) {}

RelayCore::TableSizes RelayCore::tableSizes() const {
  return {attempts_.size(), connects_.size(), hostsBySource_.size(), sessionsBySource_.size(), sessionIndex_.size()};
}

std::size_t RelayCore::countOf(const Counts& counts, const SourceKey& source) {
  const auto it = counts.find(source);
  return it == counts.end() ? 0 : it->second;
}

void RelayCore::release(Counts& counts, const SourceKey& source) {
  const auto it = counts.find(source);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

std::optional<std::size_t> RelayCore::tokenIndex(const Token& token) const {
  // Every configured token is compared in full, so the time taken says nothing about which
  // bytes matched.
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    if (crypto::constantTimeEqual(tokens_[i], token)) found = i;
  }
  return found;
}

Nonce RelayCore::challengeFor(const PeerAddress& from, const EndpointKey& id, std::uint64_t bucket) const {
  Bytes input(secret_.begin(), secret_.end());
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(bucket >> shift));
  input.insert(input.end(), id.begin(), id.end());
  input.insert(input.end(), from.begin(), from.end());
  return crypto::sha256(input);
}

bool RelayCore::countAttempt(Windows& windows, const SourceKey& source, int limit, double now) {
  auto it = windows.find(source);
  if (it == windows.end()) {
    // Too many sources at once (a spoofed flood): new ones wait until old windows end.
    if (windows.size() >= limits_.trackedAddresses) return false;
    it = windows.emplace(source, AddressWindow{now}).first;
  }
  auto& window = it->second;
  if (now - window.start >= limits_.rateWindowSeconds) window = AddressWindow{now};
  ++window.count;
  return window.count <= limit;
}

bool RelayCore::shouldLogRateRefusal(Windows& windows, const SourceKey& source, double now) {
  auto it = windows.find(source);
  // An untracked source during a flood is counted but never logged per packet.
  const bool share = it != windows.end() && !it->second.rateRefusalLogged;
  if (it != windows.end()) it->second.rateRefusalLogged = true;
  return refusalLines_.admit(now, share);
}

bool RelayCore::shouldLogRefusal(Windows& windows, const SourceKey& source, double now) {
  auto it = windows.find(source);
  const bool share = it != windows.end() && it->second.refusalLines < limits_.refusalLinesPerSource;
  if (share) ++it->second.refusalLines;
  return refusalLines_.admit(now, share);
}

void RelayCore::reportLeftOutLines(double now) {
  const int leftOut = refusalLines_.takeLeftOut(now);
  if (leftOut > 0 && log_) {
    log_(fmt::format("relay: refusals not logged in the last {:g} s ({} suppressed)", refusalLines_.windowSeconds(),
                     leftOut));
  }
}

Outgoing RelayCore::refuse(const PeerAddress& to, RefusalReason reason, const std::string& what, bool log) {
  if (log && log_) log_(fmt::format("relay: refused {} from {}: {}", what, to, reasonText(reason)));
  return Outgoing{to, encode(Message{Refused{reason, reasonText(reason)}})};
}

std::vector<Outgoing> RelayCore::receive(const PeerAddress& from, ByteView datagram, double now) {
  auto routed = route(from, datagram, now);
  if (routed.forwardTo) routed.answers.push_back({*routed.forwardTo, Bytes(datagram.begin(), datagram.end())});
  return std::move(routed.answers);
}

RelayCore::Routed RelayCore::route(const PeerAddress& from, ByteView datagram, double now) {
  reportLeftOutLines(now);
  // Data, nearly all the traffic, is read in place: its payload is never copied.
  if (const auto session = dataSession(datagram)) {
    return onData(from, *session, datagram.size() - kDataHeaderBytes, now);
  }
  auto message = decode(datagram);
  if (!message) return {};  // not ours; nothing is answered to noise
  if (auto* m = std::get_if<Hello>(&*message)) return {nullptr, onHello(from, *m, now)};
  if (auto* m = std::get_if<Registration>(&*message)) return {nullptr, onRegistration(from, *m, now)};
  if (auto* m = std::get_if<KeepAlive>(&*message)) return {nullptr, onKeepAlive(from, *m, now)};
  if (auto* m = std::get_if<Connect>(&*message)) return {nullptr, onConnect(from, *m, now)};
  return {};  // relay-to-peer messages sent to the relay are ignored
}

bool RelayCore::registrationBudgetSpent(const SourceKey& source, double now) {
  const auto it = attempts_.find(source);
  // A source with no failures is not tracked; during a flood of failing sources that fills
  // the table, new ones wait until old windows end.
  if (it == attempts_.end()) return attempts_.size() >= limits_.trackedAddresses;
  if (now - it->second.start >= limits_.rateWindowSeconds) {
    it->second = AddressWindow{now};
    return false;
  }
  return it->second.count >= limits_.failedRegistrationsPerAddress;
}

std::vector<Outgoing> RelayCore::refuseOverBudget(const PeerAddress& from, const SourceKey& source,
                                                  const std::string& what, double now) {
  // Answered once, so that a host behind a flooding address learns why; every answer after
  // that would be work for the flooder (and traffic towards whoever it names as its source).
  const auto it = attempts_.find(source);
  if (it == attempts_.end() || it->second.rateRefusalLogged) return {};
  it->second.rateRefusalLogged = true;
  return {refuse(from, RefusalReason::rateLimited, what + " (further attempts this minute dropped unanswered)",
                 refusalLines_.admit(now))};
}

std::vector<Outgoing> RelayCore::refuseRegistration(const PeerAddress& from, const SourceKey& source,
                                                    RefusalReason reason, const std::string& what, double now) {
  auto it = attempts_.find(source);
  if (it == attempts_.end()) it = attempts_.emplace(source, AddressWindow{now}).first;
  ++it->second.count;
  return {refuse(from, reason, what, shouldLogRefusal(attempts_, source, now))};
}

std::vector<Outgoing> RelayCore::onHello(const PeerAddress& from, const Hello& hello, double now) {
  const std::string what = fmt::format("registration of {}", shortKey(hello.id));
  const auto source = sourceOf(from);
  if (registrationBudgetSpent(source, now)) return refuseOverBudget(from, source, what, now);
  if (!tokenIndex(hello.token)) return refuseRegistration(from, source, RefusalReason::badToken, what, now);
  // A challenge costs a hash and keeps nothing: it is not counted.
  const auto bucket = static_cast<std::uint64_t>(std::floor(now / limits_.challengeSeconds));
  return one(from, Challenge{challengeFor(from, hello.id, bucket)});
}

std::vector<Outgoing> RelayCore::onRegistration(const PeerAddress& from, const Registration& registration,
                                                double now) {
  const std::string what = fmt::format("registration of {}", shortKey(registration.id));
  const auto source = sourceOf(from);
  if (registrationBudgetSpent(source, now)) return refuseOverBudget(from, source, what, now);
  const auto refused = [&](RefusalReason reason, const std::string& text) {
    return refuseRegistration(from, source, reason, text, now);
  };
  const auto token = tokenIndex(registration.token);
  if (!token) return refused(RefusalReason::badToken, what);
  const auto bucket = static_cast<std::uint64_t>(std::floor(now / limits_.challengeSeconds));
  const bool fresh = crypto::constantTimeEqual(registration.nonce, challengeFor(from, registration.id, bucket)) ||
                     (bucket > 0 && crypto::constantTimeEqual(registration.nonce,
                                                              challengeFor(from, registration.id, bucket - 1)));
  if (!fresh) return refused(RefusalReason::staleChallenge, what);

  auto it = hosts_.find(registration.id);
  if (it != hosts_.end() && it->second.address == from && it->second.token == *token) {
    // The host registered from this very address already (our answer was lost): the repeat
    // proves nothing a keep-alive from there does not, so it is answered without checking
    // the signature again. Repeats are thus cheap and never use up an address's budget.
    it->second.lastSeen = now;
    return one(from, Registered{static_cast<std::uint16_t>(limits_.keepAliveSeconds), from});
  }
  if (!crypto::verifyEd25519(registration.id, registrationTranscript(registration.id, registration.nonce),
                             registration.signature)) {
    return refused(RefusalReason::badSignature, what);
  }
  if (it != hosts_.end()) {
    dropHost(it);  // the host moved (a new NAT mapping) or re-registered with another token
  }
  if (countOf(hostsBySource_, source) >= limits_.hostsPerAddress) {
    return refused(RefusalReason::tooManyHosts, what + " (per address)");
  }
  if (hostsByToken_[*token] >= limits_.hostsPerToken) {
    return refused(RefusalReason::tooManyHosts, what + " (per token)");
  }
  it = hosts_.emplace(registration.id, Host{from, source, *token, now}).first;
  ++hostsBySource_[source];
  ++hostsByToken_[*token];
  if (log_) log_(fmt::format("relay: registered {} at {}", shortKey(registration.id), from));
  return one(from, Registered{static_cast<std::uint16_t>(limits_.keepAliveSeconds), from});
}

std::vector<Outgoing> RelayCore::onKeepAlive(const PeerAddress& from, const KeepAlive& keepAlive, double now) {
  auto it = hosts_.find(keepAlive.id);
  if (it == hosts_.end() || it->second.address != from) {
    // Quietly: after a relay restart every host says this once and registers again.
    return {refuse(from, RefusalReason::notRegistered, "keep-alive", false)};
  }
  it->second.lastSeen = now;
  return one(from, KeepAliveAck{});
}

std::vector<Outgoing> RelayCore::opened(const PeerAddress& from, std::uint64_t number, const EndpointKey& target,
                                        const Host& host) {
  std::vector<Outgoing> out = one(from, SessionOpened{number, target, host.address});
  out.push_back(Outgoing{host.address, encode(Message{Incoming{number, from}})});
  return out;
}

std::vector<Outgoing> RelayCore::onConnect(const PeerAddress& from, const Connect& connect, double now) {
  const std::string what = fmt::format("session to {}", shortKey(connect.target));
  const auto source = sourceOf(from);
  if (!countAttempt(connects_, source, limits_.connectsPerAddress, now)) {
    return {refuse(from, RefusalReason::rateLimited, what + " (further refusals this minute not logged)",
                   shouldLogRateRefusal(connects_, source, now))};
  }
  const auto refused = [&](RefusalReason reason, const std::string& text) -> std::vector<Outgoing> {
    return {refuse(from, reason, text, shouldLogRefusal(connects_, source, now))};
  };
  const auto token = tokenIndex(connect.token);
  if (!token) return refused(RefusalReason::badToken, what);
  const auto host = hosts_.find(connect.target);
  if (host == hosts_.end()) return refused(RefusalReason::unknownHost, what);
  // A client that repeats its connect (its answer was lost) gets the same session again.
  if (const auto known = sessionIndex_.find({from, connect.target}); known != sessionIndex_.end()) {
    sessions_.at(known->second).lastSeen = now;
    return opened(from, known->second, connect.target, host->second);
  }
  if (countOf(sessionsBySource_, source) >= limits_.sessionsPerAddress) {
    return refused(RefusalReason::tooManySessions, what + " (per address)");
  }
  if (sessionsByToken_[*token] >= limits_.sessionsPerToken) {
    return refused(RefusalReason::tooManySessions, what + " (per token)");
  }
  std::uint64_t number = 0;
  do {
    std::array<std::uint8_t, 8> random{};
    if (!crypto::fillRandom(random)) return {};
    for (auto byte : random) number = number << 8 | byte;
  } while (number == 0 || sessions_.contains(number));
  sessions_.emplace(number,
                    Session{from, source, connect.target, *token, now, limits_.burstBytesPerSession, now, false});
  sessionIndex_.emplace(SessionKey{from, connect.target}, number);
  ++sessionsBySource_[source];
  ++sessionsByToken_[*token];
  return opened(from, number, connect.target, host->second);
}

RelayCore::Routed RelayCore::onData(const PeerAddress& from, std::uint64_t sessionID, std::size_t payloadSize,
                                    double now) {
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return {};
  auto& session = it->second;
  const auto host = hosts_.find(session.host);
  if (host == hosts_.end()) {
    dropSession(it);
    return {nullptr, {refuse(from, RefusalReason::unknownHost, "packet", false)}};
  }
  const PeerAddress* to = nullptr;
  if (from == session.client) {
    to = &host->second.address;
  } else if (from == host->second.address) {
    to = &session.client;
  } else {
    return {};  // a stranger who guessed a session number: not forwarded
  }
  session.allowance = std::min(limits_.burstBytesPerSession,
                               session.allowance + (now - session.allowanceAt) * limits_.bytesPerSecondPerSession);
  session.allowanceAt = now;
  const auto size = static_cast<double>(payloadSize);
  if (session.allowance < size) {
    if (!session.throttleLogged && refusalLines_.admit(now) && log_) {
      log_(fmt::format("relay: refused packets of session to {} from {}: forwarding rate limit (logged once)",
                       shortKey(session.host), from));
    }
    session.throttleLogged = true;
    return {};
  }
  session.allowance -= size;
  session.lastSeen = now;
  if (from == host->second.address) host->second.lastSeen = now;
  return {to, {}};
}

void RelayCore::dropHost(std::map<EndpointKey, Host>::iterator it) {
  release(hostsBySource_, it->second.source);
  --hostsByToken_[it->second.token];
  hosts_.erase(it);
}

void RelayCore::dropSession(std::unordered_map<std::uint64_t, Session>::iterator it) {
  release(sessionsBySource_, it->second.source);
  sessionIndex_.erase({it->second.client, it->second.host});
  --sessionsByToken_[it->second.token];
  sessions_.erase(it);
}

void RelayCore::expire(double now) {
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    auto next = std::next(it);
    if (now - it->second.lastSeen >= limits_.hostIdleSeconds) {
      if (log_) log_(fmt::format("relay: {} at {} expired", shortKey(it->first), it->second.address));
      dropHost(it);
    }
    it = next;
  }
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto next = std::next(it);
    if (now - it->second.lastSeen >= limits_.sessionIdleSeconds || !hosts_.contains(it->second.host)) {
      dropSession(it);
    }
    it = next;
  }
  const auto ended = [&](const auto& entry) { return now - entry.second.start >= limits_.rateWindowSeconds; };
  std::erase_if(attempts_, ended);
  std::erase_if(connects_, ended);
  reportLeftOutLines(now);
}

}  // namespace tavrel::relay
