#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/p2p/relay_protocol.h"

namespace tavrel::relay {

// A UDP source or destination as "ip:port" text ("[v6]:port" for IPv6).
using PeerAddress = std::string;

struct RelayLimits {
  double keepAliveSeconds = 15;      // what registered hosts are told
  double hostIdleSeconds = 60;       // a host not heard from for this long is dropped
  double sessionIdleSeconds = 60;    // a session without traffic for this long is dropped
  double challengeSeconds = 20;      // a challenge is good for this long
  double rateWindowSeconds = 60;     // window of the per-address registration count
  int registrationsPerAddress = 10;  // hello + registration attempts per window and address
  int connectsPerAddress = 60;       // session requests per window and address
  std::size_t trackedAddresses = 100000;  // sources whose attempts are counted at once
  std::size_t hostsPerAddress = 64;
  std::size_t hostsPerToken = 10000;
  std::size_t sessionsPerAddress = 64;
  std::size_t sessionsPerToken = 100000;
  double bytesPerSecondPerSession = 8e6;
  double burstBytesPerSession = 2e6;
};

struct Outgoing {
  PeerAddress to;
  Bytes datagram;
  bool operator==(const Outgoing&) const = default;
};

// The relay's state, free of sockets and clocks: each datagram goes in with its source and
// the current monotonic time, and what must be sent comes out. Single-threaded.
class RelayCore {
 public:
  using Log = std::function<void(const std::string&)>;

  // `tokens` are the accepted access tokens; `secret` keys the challenges (32 random bytes).
  RelayCore(std::vector<Token> tokens, Nonce secret, RelayLimits limits, Log log);

  std::vector<Outgoing> receive(const PeerAddress& from, ByteView datagram, double now);
  // Drops hosts and sessions that went idle.
  void expire(double now);

  std::size_t hostCount() const { return hosts_.size(); }
  std::size_t sessionCount() const { return sessions_.size(); }

 private:
  struct Host {
    PeerAddress address;
    std::size_t token = 0;
    double lastSeen = 0;
  };
  struct Session {
    PeerAddress client;
    EndpointKey host{};
    std::size_t token = 0;
    double lastSeen = 0;
    double allowance = 0;
    double allowanceAt = 0;
    bool throttleLogged = false;
  };
  struct AddressWindow {
    double start = 0;
    int count = 0;
    bool refusalLogged = false;
  };

  void dropHost(std::map<EndpointKey, Host>::iterator it);
  void dropSession(std::unordered_map<std::uint64_t, Session>::iterator it);
  std::optional<std::size_t> tokenIndex(const Token& token) const;
  Nonce challengeFor(const PeerAddress& from, const EndpointKey& id, std::uint64_t bucket) const;
  bool countAttempt(std::unordered_map<PeerAddress, AddressWindow>& windows, const PeerAddress& from, int limit,
                    double now);
  bool shouldLogRateRefusal(std::unordered_map<PeerAddress, AddressWindow>& windows, const PeerAddress& from);
  Outgoing refuse(const PeerAddress& to, RefusalReason reason, const std::string& what, bool log = true);

  std::vector<Outgoing> onHello(const PeerAddress& from, const Hello& hello, double now);
  std::vector<Outgoing> onRegistration(const PeerAddress& from, const Registration& registration, double now);
  std::vector<Outgoing> onKeepAlive(const PeerAddress& from, const KeepAlive& keepAlive, double now);
  std::vector<Outgoing> onConnect(const PeerAddress& from, const Connect& connect, double now);
  std::vector<Outgoing> onData(const PeerAddress& from, Data data, double now);

  std::vector<Token> tokens_;
  Nonce secret_;
  RelayLimits limits_;
  Log log_;
  std::map<EndpointKey, Host> hosts_;
  std::unordered_map<std::uint64_t, Session> sessions_;
  std::unordered_map<PeerAddress, AddressWindow> attempts_, connects_;
  std::unordered_map<PeerAddress, std::size_t> hostsByAddress_, sessionsByAddress_;
  std::vector<std::size_t> hostsByToken_, sessionsByToken_;
};

std::string shortKey(const EndpointKey& id);

}  // namespace tavrel::relay
