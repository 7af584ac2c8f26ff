#pragma once

#include <asio.hpp>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/first_answer.h"
#include "platform/p2p/relay_protocol.h"
#include "platform/p2p/quic/quic_connection.h"
#include "platform/p2p/quic/quic_limits.h"
#include "platform/p2p/quic/quic_tls.h"

namespace tavrel::quic {

class QuicConnectionCore;
class QuicIoLoop;

// Length of the connection IDs this endpoint hands out.
inline constexpr std::size_t kCidLength = 16;

// A connection ID as a table key, without an allocation per packet.
struct CidKey {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  std::uint8_t length = 0;
  bool operator==(const CidKey&) const = default;
};
struct CidKeyHash {
  std::size_t operator()(const CidKey& key) const noexcept {
    std::size_t hash = key.length;
    for (std::size_t i = 0; i < key.length; ++i) hash = hash * 131 + key.bytes[i];
    return hash;
  }
};
CidKey cidKey(const std::uint8_t* data, std::size_t length);

// One relay server as an endpoint uses it: its URL (what tickets name), its resolved UDP
// address and its access token.
struct QuicRelayTarget {
  std::string url;
  sockaddr_storage address{};
  socklen_t length = 0;
  relay::Token token{};
};

// A peer reached through a relay is addressed, inside this endpoint, by a unique-local IPv6
// address that carries the relay session number; send() wraps packets to it for the relay.
sockaddr_storage relayedAddress(std::uint64_t session);
std::optional<std::uint64_t> relayedSession(const sockaddr* address);
// The local address a client's relayed path is known by: apart from the socket's own, so the
// move to a direct path from the same socket is a change of local address as QUIC wants it.
sockaddr_storage relayLocalAddress();
bool sameSocketAddress(const sockaddr_storage& a, const sockaddr_storage& b);
// "ip:port" or "[v6]:port" as the relay reports observed addresses; none for anything else.
std::optional<std::pair<sockaddr_storage, socklen_t>> parseSocketAddress(const std::string& text);

// The UDP socket of an endpoint and the table that routes its packets to connections by
// connection ID. Loop thread only, except where marked.
//
// Every packet leaves through send(), which names its destination; a relayed path will be
// another destination kind behind the same call.
class QuicEndpointCore {
 public:
  enum class SendResult : std::uint8_t { sent, blocked, failed };

  QuicEndpointCore(std::shared_ptr<QuicIoLoop> loop, std::shared_ptr<QuicTls> tls, QuicLimits limits);
  ~QuicEndpointCore();

  // Before the loop runs anything of it.
  QuicResult<void> bind(const std::string& host, std::uint16_t port);
  void start();

  const QuicTls& tls() const { return *tls_; }
  const QuicLimits& limits() const { return limits_; }
  std::uint16_t port() const { return port_; }
  std::string boundSocket() const { return boundText_; }

  SendResult send(const sockaddr* to, socklen_t toLength, const std::uint8_t* data, std::size_t size,
                  std::size_t segment);
  void waitWritable(std::shared_ptr<QuicConnectionCore> connection);

  void addCid(const ngtcp2_cid& cid, const std::shared_ptr<QuicConnectionCore>& connection);
  void removeCid(const ngtcp2_cid& cid);
  void established(const std::shared_ptr<QuicConnectionCore>& connection);
  void handshakeFailed(const std::shared_ptr<QuicConnectionCore>& connection);
  void closed(const std::shared_ptr<QuicConnectionCore>& connection);

  // Any thread (post to the loop inside). The relays this endpoint registers with, in order
  // of preference; it keeps its registration alive and moves to the next relay when one
  // stops answering.
  void useRelays(std::vector<QuicRelayTarget> relays, crypto::Ed25519PrivateKey key);
  // Settles true when registered with a relay that answered, false when the endpoint closes.
  void waitOnline(FirstAnswer<bool>::Producer answer);
  // Any thread: the URL of the relay this endpoint is registered with, if any.
  std::optional<std::string> homeRelay() const;
  std::optional<std::string> relayRefusal() const;
  // Dials the endpoint `target` through `relay`; it must prove `identifier`.
  void dialViaRelay(QuicRelayTarget relay, relay::EndpointKey target, std::string identifier,
                    std::vector<std::string> alpns, FirstAnswer<QuicResult<QuicConnection>>::Producer answer);
  // Loop thread: the relay URL behind a relayed address (empty for a direct one).
  std::string relayURLOf(const sockaddr* address) const;
  // Loop thread: where the peer behind a relayed address was seen by the relay, when that is
  // a direct path this socket can try.
  std::optional<std::pair<sockaddr_storage, socklen_t>> directCandidate(const sockaddr* relayed) const;
  // Loop thread: a relayed connection started validating a direct path, moved to one, or
  // gave up and stays relayed.
  void holepunchStarted() { holepunchAttempts_.fetch_add(1, std::memory_order_relaxed); }
  void wentDirect() { connsDirect_.fetch_add(1, std::memory_order_relaxed); }
  void holepunchFailed() { holepunchFailures_.fetch_add(1, std::memory_order_relaxed); }
  // Loop thread: a connection that had gone direct stopped hearing its peer there and goes
  // back through the relay.
  void directLost() { directLost_.fetch_add(1, std::memory_order_relaxed); }
  // Loop thread: asks the relay behind `relayed` again for a session to the same host (the
  // old one's if the relay still holds it, a new one otherwise); `connection` hears the
  // session's address through relaySessionReady(). Repeating it sends the request again.
  void reopenRelaySession(const sockaddr* relayed, const std::shared_ptr<QuicConnectionCore>& connection);
  void forgetRelayReopen(const QuicConnectionCore* connection);

  // Before start(): where this endpoint's log lines go (none: nowhere).
  void setLog(std::function<void(std::string)> log) { log_ = std::move(log); }
  void log(std::string line) const {
    if (log_) log_(std::move(line));
  }

  void acceptNext(FirstAnswer<std::optional<QuicConnection>>::Producer answer);
  void dial(std::string host, std::uint16_t port, std::string identifier, std::vector<std::string> alpns,
            FirstAnswer<QuicResult<QuicConnection>>::Producer answer);
  // Loop thread. `tellPeers`: each connection sends a close with code 0 first.
  void shutdown(bool tellPeers);
  std::map<std::string, std::uint64_t> counters() const;  // any thread

 private:
  void armReceive();
  void receiveBatch();
  void route(const std::uint8_t* data, std::size_t size, const sockaddr_storage& from, socklen_t fromLength);
  void routeQuic(const std::uint8_t* data, std::size_t size, const sockaddr_storage& from, socklen_t fromLength);
  bool isRelaySource(const sockaddr_storage& from) const;
  void acceptNew(const std::uint8_t* data, std::size_t size, const sockaddr_storage& from, socklen_t fromLength);
  void dropConnection(const std::shared_ptr<QuicConnectionCore>& connection);
  void touch(const std::shared_ptr<QuicConnectionCore>& connection);
  void forgetLastRoute();
  void startClient(const sockaddr_storage& to, socklen_t toLength, const std::string& identifier,
                   const std::vector<std::string>& alpns, FirstAnswer<QuicResult<QuicConnection>>::Producer answer);
  void tickRelay();
  void handleRelay(const std::uint8_t* data, std::size_t size, const sockaddr_storage& from);
  void sendRelay(const sockaddr_storage& to, socklen_t toLength, const relay::Message& message);
  void setOnline(bool online);
  void reopenedRelaySession(const relay::SessionOpened& opened, const sockaddr_storage& from);
  void startPunching(std::uint64_t session, const sockaddr_storage& to, socklen_t toLength);
  void tickPunches();

  struct PendingRelayDial {
    QuicRelayTarget relay;
    relay::EndpointKey target{};
    std::string identifier;
    std::vector<std::string> alpns;
    FirstAnswer<QuicResult<QuicConnection>>::Producer answer;
    int tries = 0;
  };
  struct RelaySession {
    sockaddr_storage relay{};
    socklen_t length = 0;
    std::string url;
    std::optional<std::pair<sockaddr_storage, socklen_t>> peer;  // as the relay saw it
    // Of a session this side asked for: what asks for it again.
    std::optional<relay::Token> token;
    relay::EndpointKey host{};
  };
  struct RelayReopen {
    sockaddr_storage relay{};
    socklen_t length = 0;
    std::string url;
    relay::Token token{};
    relay::EndpointKey host{};
    std::weak_ptr<QuicConnectionCore> connection;
  };
  struct PunchTarget {
    std::uint64_t session = 0;
    sockaddr_storage to{};
    socklen_t length = 0;
    int left = 0;
  };

  std::shared_ptr<QuicIoLoop> loop_;
  std::shared_ptr<QuicTls> tls_;
  QuicLimits limits_;
  asio::ip::udp::socket socket_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string boundText_;
  sockaddr_storage local_{};
  socklen_t localLength_ = 0;
  bool gso_ = true;
  bool closed_ = false;
  bool writableArmed_ = false;

  std::unordered_map<CidKey, std::shared_ptr<QuicConnectionCore>, CidKeyHash> byCid_;
  std::vector<std::shared_ptr<QuicConnectionCore>> connections_;
  std::unordered_map<std::string, std::size_t> handshakesBySource_;
  std::vector<std::weak_ptr<QuicConnectionCore>> blocked_;
  std::vector<std::shared_ptr<QuicConnectionCore>> touched_;  // by the receive batch in hand
  // When the packets in hand were read (steady clock, ns): one clock read per batch.
  std::uint64_t receivedAt_ = 0;
  // The connection the last packet went to, by its destination connection ID: a run of
  // packets of one flow skips the table. Cleared whenever the table changes.
  CidKey lastCid_;
  std::shared_ptr<QuicConnectionCore> lastRouted_;
  std::deque<QuicConnection> acceptQueue_;
  std::deque<FirstAnswer<std::optional<QuicConnection>>::Producer> acceptWaiters_;

  std::vector<QuicRelayTarget> relays_;
  std::optional<crypto::Ed25519PrivateKey> relayKey_;
  std::size_t relayIndex_ = 0;
  int relayMisses_ = 0;
  bool registered_ = false;
  std::chrono::steady_clock::time_point lastRelayAnswer_{};
  std::chrono::seconds keepAlive_{15};
  std::unique_ptr<asio::steady_timer> relayTimer_;
  std::vector<FirstAnswer<bool>::Producer> onlineWaiters_;
  std::vector<PendingRelayDial> pendingRelayDials_;
  std::vector<RelayReopen> relayReopens_;
  std::function<void(std::string)> log_;
  std::unordered_map<std::uint64_t, RelaySession> relaySessions_;
  std::vector<PunchTarget> punches_;
  std::unique_ptr<asio::steady_timer> punchTimer_;
  mutable std::mutex homeMutex_;
  std::optional<std::string> homeRelay_;
  std::optional<std::string> relayRefusal_;  // under homeMutex_ too

  // Receive buffers for one recvmmsg batch. With GRO the kernel hands over runs of equal-sized
  // packets of one flow as one message of up to 64 KiB, so each message has room for a run.
  static constexpr std::size_t kBatch = 16;
  static constexpr std::size_t kMessageRoom = 65536;
  std::vector<std::uint8_t> rxBuffer_;
  bool gro_ = false;

  std::atomic<std::uint64_t> connsOpened_{0}, connsDirect_{0}, handshakeFailures_{0}, refusedBusy_{0},
      droppedPackets_{0}, holepunchAttempts_{0}, holepunchFailures_{0}, directLost_{0};
};


std::string socketAddressText(const sockaddr* address);

}  // namespace tavrel::quic
