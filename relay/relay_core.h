#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/p2p/relay_protocol.h"
#include "relay/refusal_log_budget.h"

namespace tavrel::relay {

// A UDP source or destination as "ip:port" text ("[v6]:port" for IPv6).
using PeerAddress = std::string;
// What the per-address limits count: the IP of a source, or its /64 for IPv6 ("2001:db8::/64"),
// since one machine holds every port of its IP and usually a whole /64.
using SourceKey = std::string;

// The source key of an address; a text that is no IP address counts as its part before the port.
SourceKey sourceOf(const PeerAddress& address);

struct RelayLimits {
  double keepAliveSeconds = 15;      // what registered hosts are told
  double hostIdleSeconds = 60;       // a host not heard from for this long is dropped
  double sessionIdleSeconds = 60;    // a session without traffic for this long is dropped
  double challengeSeconds = 20;      // a challenge is good for this long
  double rateWindowSeconds = 60;     // window of the per-address attempt counts
  // Refused hellos and registrations per window and source. What succeeds costs nothing, so
  // any number of hosts behind one NAT register at once; past the budget the source hears
  // one refusal and its registration traffic is dropped unanswered until the window ends.
  int failedRegistrationsPerAddress = 10;
  int connectsPerAddress = 60;       // session requests per window and source
  std::size_t trackedAddresses = 100000;  // sources whose attempts are counted at once
  // An office's or a campus's hosts share one public address.
  std::size_t hostsPerAddress = 4096;
  std::size_t hostsPerToken = 10000;
  std::size_t sessionsPerAddress = 64;
  std::size_t sessionsPerToken = 100000;
  double bytesPerSecondPerSession = 8e6;
  double burstBytesPerSession = 2e6;
  int refusalLinesPerSource = 3;     // per rate window: refusal lines one source may cause
  int refusalLinesPerWindow = 60;    // per rate window: refusal lines of all sources together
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

  // The same, for a server that forwards without copying: a session's data goes on unchanged,
  // so only its destination is given (valid until the next call); anything else to send is in
  // `answers`.
  struct Routed {
    const PeerAddress* forwardTo = nullptr;
    std::vector<Outgoing> answers;
  };
  Routed route(const PeerAddress& from, ByteView datagram, double now);
  // Drops hosts and sessions that went idle.
  void expire(double now);

  std::size_t hostCount() const { return hosts_.size(); }
  std::size_t sessionCount() const { return sessions_.size(); }

  // Entries of the tables that grow with the number of sources, to show they stay bounded.
  struct TableSizes {
    std::size_t registrationWindows = 0, connectWindows = 0;
    std::size_t hostsBySource = 0, sessionsBySource = 0, sessionIndex = 0;
    bool operator==(const TableSizes&) const = default;
  };
  TableSizes tableSizes() const;

 private:
  struct Host {
    PeerAddress address;
    SourceKey source;
    std::size_t token = 0;
    double lastSeen = 0;
  };
  struct Session {
    PeerAddress client;
    SourceKey source;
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
    int refusalLines = 0;
    bool rateRefusalLogged = false;  // registrations: also the one answer over budget
  };
  using Windows = std::unordered_map<SourceKey, AddressWindow>;
  using Counts = std::unordered_map<SourceKey, std::size_t>;
  // A client's repeated connect to one host finds its session here, not by a scan.
  using SessionKey = std::pair<PeerAddress, EndpointKey>;

  void dropHost(std::map<EndpointKey, Host>::iterator it);
  void dropSession(std::unordered_map<std::uint64_t, Session>::iterator it);
  std::optional<std::size_t> tokenIndex(const Token& token) const;
  Nonce challengeFor(const PeerAddress& from, const EndpointKey& id, std::uint64_t bucket) const;
  // Counts one attempt of `source`; false when over `limit` this window, or when the source
  // cannot be tracked during a flood.
  bool countAttempt(Windows& windows, const SourceKey& source, int limit, double now);
  // Registrations count only their failures: true once `source` has used up its budget of
  // them this window, or cannot be tracked during a flood.
  bool registrationBudgetSpent(const SourceKey& source, double now);
  // The one answer a source over its budget gets per window; nothing after it.
  std::vector<Outgoing> refuseOverBudget(const PeerAddress& from, const SourceKey& source, const std::string& what,
                                         double now);
  // A refused hello or registration: counted against the source's budget, then answered.
  std::vector<Outgoing> refuseRegistration(const PeerAddress& from, const SourceKey& source, RefusalReason reason,
                                           const std::string& what, double now);
  // The rate refusal is logged once per source and window, within the relay-wide budget.
  bool shouldLogRateRefusal(Windows& windows, const SourceKey& source, double now);
  // Other refusals: a few per source and window, within the relay-wide budget.
  bool shouldLogRefusal(Windows& windows, const SourceKey& source, double now);
  void reportLeftOutLines(double now);
  Outgoing refuse(const PeerAddress& to, RefusalReason reason, const std::string& what, bool log);
  static std::size_t countOf(const Counts& counts, const SourceKey& source);
  static void release(Counts& counts, const SourceKey& source);

  std::vector<Outgoing> onHello(const PeerAddress& from, const Hello& hello, double now);
  std::vector<Outgoing> onRegistration(const PeerAddress& from, const Registration& registration, double now);
  std::vector<Outgoing> onKeepAlive(const PeerAddress& from, const KeepAlive& keepAlive, double now);
  std::vector<Outgoing> onConnect(const PeerAddress& from, const Connect& connect, double now);
  Routed onData(const PeerAddress& from, std::uint64_t session, std::size_t payloadSize, double now);
  std::vector<Outgoing> opened(const PeerAddress& from, std::uint64_t number, const EndpointKey& target,
                               const Host& host);

  std::vector<Token> tokens_;
  Nonce secret_;
  RelayLimits limits_;
  Log log_;
  std::map<EndpointKey, Host> hosts_;
  std::unordered_map<std::uint64_t, Session> sessions_;
  std::map<SessionKey, std::uint64_t> sessionIndex_;
  Windows attempts_, connects_;
  // Only sources that hold a host or a session have an entry: refusals add none.
  Counts hostsBySource_, sessionsBySource_;
  std::vector<std::size_t> hostsByToken_, sessionsByToken_;
  RefusalLogBudget refusalLines_;
};

std::string shortKey(const EndpointKey& id);

}  // namespace tavrel::relay
