#include "platform/p2p/quic/quic_p2p_network.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "base/crypto/ed25519.h"
#include "base/first_answer.h"
#include "platform/p2p/quic/quic_endpoint.h"
#include "platform/p2p/quic/quic_endpoint_core.h"
#include "platform/p2p/relay_address.h"

namespace tavrel {
namespace {

using quic::QuicClose;
using quic::QuicConnection;
using quic::QuicEndpoint;
using quic::QuicError;
using quic::QuicResult;

constexpr std::size_t kMaxDialCandidates = 8;
// How long direct addresses have to themselves before a dial also tries the relay.
constexpr double kRelayDialDelaySeconds = 1.0;

P2PCloseReason toP2P(const QuicClose& close) {
  P2PCloseReason reason;
  switch (close.kind) {
    case QuicClose::Kind::local: reason.kind = P2PCloseReason::Kind::local; break;
    case QuicClose::Kind::remote: reason.kind = P2PCloseReason::Kind::remote; break;
    case QuicClose::Kind::endpointClosed: reason.kind = P2PCloseReason::Kind::endpointClosed; break;
    case QuicClose::Kind::timedOut: reason.kind = P2PCloseReason::Kind::timedOut; break;
    case QuicClose::Kind::lost: reason.kind = P2PCloseReason::Kind::lost; break;
  }
  if (reason.kind == P2PCloseReason::Kind::local || reason.kind == P2PCloseReason::Kind::remote) {
    reason.code = close.code;
    reason.reason = close.reason;
  }
  return reason;
}

P2PError toP2P(const QuicError& error) {
  auto of = [&](P2PErrorKind kind) {
    P2PError out = P2PError::of(kind, error.message);
    out.code = error.code;
    return out;
  };
  switch (error.kind) {
    case QuicError::Kind::closed: {
      P2PError out = P2PError::closed(error.close ? toP2P(*error.close) : P2PCloseReason{});
      out.detail = error.message;
      return out;
    }
    case QuicError::Kind::endpointClosed: return of(P2PErrorKind::endpointClosed);
    case QuicError::Kind::handshake: return of(P2PErrorKind::connectFailed);
    case QuicError::Kind::reset: return of(P2PErrorKind::streamReset);
    case QuicError::Kind::stopped: return of(P2PErrorKind::streamStopped);
    case QuicError::Kind::finished: return of(P2PErrorKind::streamFinished);
    case QuicError::Kind::endOfStream: return of(P2PErrorKind::endOfStream);
    case QuicError::Kind::tooLong: return of(P2PErrorKind::tooLong);
    case QuicError::Kind::datagramTooLarge: return of(P2PErrorKind::datagramTooLarge);
    case QuicError::Kind::datagramsUnsupported: return of(P2PErrorKind::datagramsUnsupported);
    case QuicError::Kind::datagramQueueFull: return of(P2PErrorKind::datagramBufferFull);
    case QuicError::Kind::cancelled: return of(P2PErrorKind::cancelled);
    case QuicError::Kind::invalid: return of(P2PErrorKind::invalidArgument);
    case QuicError::Kind::io: return of(P2PErrorKind::internalFailure);
  }
  return of(P2PErrorKind::internalFailure);
}

const QuicError kCancelled{QuicError::Kind::cancelled, "the wait was cancelled", std::nullopt, std::nullopt};

// Awaits an answer of the engine; cancelling the awaiting task ends the wait at once.
template <class T>
Task<P2PResult<T>> awaitEngine(FirstAnswer<QuicResult<T>> answer) {
  const CancellationToken token = co_await currentToken();
  answer.settleOnCancel(token, std::unexpected(kCancelled));
  QuicResult<T> result = co_await answer;
  if (!result) co_return std::unexpected(toP2P(result.error()));
  if constexpr (std::is_void_v<T>) {
    co_return P2PResult<void>();
  } else {
    co_return std::move(*result);
  }
}

P2PResult<void> fromEngine(const QuicResult<void>& result) {
  if (!result) return std::unexpected(toP2P(result.error()));
  return {};
}

// Splits a canonical socket address text into its host (brackets removed) and port.
std::optional<std::pair<std::string, std::uint16_t>> hostAndPort(const std::string& text) {
  auto canonical = P2PSocketAddress::canonical(text);
  if (!canonical) return std::nullopt;
  const std::size_t colon = canonical->rfind(':');
  std::string host = canonical->substr(0, colon);
  if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
  const int port = std::stoi(canonical->substr(colon + 1));
  if (port <= 0 || port > 65535) return std::nullopt;
  return std::pair{host, static_cast<std::uint16_t>(port)};
}

// ---- Streams ----

class QuicP2PSendStream final : public P2PSendStream {
 public:
  explicit QuicP2PSendStream(quic::QuicSendStream stream) : stream_(std::move(stream)) {}
  std::uint64_t id() const override { return static_cast<std::uint64_t>(stream_.id()); }
  Task<P2PResult<void>> writeAll(ByteBuffer bytes) override {
    auto stream = stream_;
    return awaitEngine(stream.writeAll(std::move(bytes)));
  }
  P2PResult<void> setPriority(std::int32_t priority) override {
    stream_.setPriority(priority);
    return {};
  }
  P2PResult<void> finish() override { return fromEngine(stream_.finish()); }
  P2PResult<void> reset(std::uint64_t code) override {
    stream_.reset(code);
    return {};
  }
  Task<P2PResult<std::optional<std::uint64_t>>> stopped() override {
    auto stream = stream_;
    return awaitEngine(stream.stopped());
  }
  bool hasPendingData() const override { return stream_.hasPendingData(); }

 private:
  mutable quic::QuicSendStream stream_;
};

class QuicP2PRecvStream final : public P2PRecvStream {
 public:
  explicit QuicP2PRecvStream(quic::QuicRecvStream stream) : stream_(std::move(stream)) {}
  std::uint64_t id() const override { return static_cast<std::uint64_t>(stream_.id()); }
  Task<P2PResult<ByteBuffer>> readExact(std::size_t count) override { return awaitEngine(stream_.readExact(count)); }
  Task<P2PResult<ByteBuffer>> readToEnd(std::size_t limit) override { return awaitEngine(stream_.readToEnd(limit)); }
  Task<P2PResult<std::optional<ByteBuffer>>> readSome(std::size_t maximum) override {
    return awaitEngine(stream_.readSome(maximum));
  }
  P2PResult<void> stop(std::uint64_t code) override {
    stream_.stop(code);
    return {};
  }

 private:
  quic::QuicRecvStream stream_;
};

P2PStreamPair toP2P(quic::QuicStreamPair pair) {
  return {std::make_shared<QuicP2PSendStream>(std::move(pair.send)),
          std::make_shared<QuicP2PRecvStream>(std::move(pair.recv))};
}

Task<P2PResult<P2PStreamPair>> pairTask(FirstAnswer<QuicResult<quic::QuicStreamPair>> answer) {
  auto waiting = awaitEngine(std::move(answer));
  auto pair = co_await std::move(waiting);
  if (!pair) co_return std::unexpected(pair.error());
  co_return toP2P(std::move(*pair));
}

Task<P2PResult<std::shared_ptr<P2PSendStream>>> sendTask(FirstAnswer<QuicResult<quic::QuicSendStream>> answer) {
  auto waiting = awaitEngine(std::move(answer));
  auto stream = co_await std::move(waiting);
  if (!stream) co_return std::unexpected(stream.error());
  co_return std::shared_ptr<P2PSendStream>(std::make_shared<QuicP2PSendStream>(std::move(*stream)));
}

Task<P2PResult<std::shared_ptr<P2PRecvStream>>> recvTask(FirstAnswer<QuicResult<quic::QuicRecvStream>> answer) {
  auto waiting = awaitEngine(std::move(answer));
  auto stream = co_await std::move(waiting);
  if (!stream) co_return std::unexpected(stream.error());
  co_return std::shared_ptr<P2PRecvStream>(std::make_shared<QuicP2PRecvStream>(std::move(*stream)));
}

Task<std::optional<P2PCloseReason>> closedTask(FirstAnswer<std::optional<QuicClose>> answer) {
  const CancellationToken token = co_await currentToken();
  answer.settleOnCancel(token, std::optional<QuicClose>());
  std::optional<QuicClose> close = co_await answer;
  if (!close) co_return std::nullopt;
  co_return toP2P(*close);
}

// ---- Connection ----

class QuicP2PConnection final : public P2PConnection {
 public:
  explicit QuicP2PConnection(QuicConnection connection) : connection_(std::move(connection)) {}

  const std::string& remoteID() const override { return connection_.remoteIdentifier(); }
  const Bytes& alpn() const override { return connection_.alpn(); }
  void close(std::uint64_t code, ByteView reason) override {
    connection_.close(code, std::string(reason.begin(), reason.end()));
  }
  Task<std::optional<P2PCloseReason>> closed() override { return closedTask(connection_.closed()); }
  std::optional<P2PCloseReason> closeReason() const override {
    auto close = connection_.closeInfo();
    if (!close) return std::nullopt;
    return toP2P(*close);
  }
  Task<P2PResult<P2PStreamPair>> acceptBi() override { return pairTask(connection_.acceptBi()); }
  Task<P2PResult<std::shared_ptr<P2PRecvStream>>> acceptUni() override { return recvTask(connection_.acceptUni()); }
  Task<P2PResult<P2PStreamPair>> openBi() override { return pairTask(connection_.openBi()); }
  Task<P2PResult<std::shared_ptr<P2PSendStream>>> openUni() override { return sendTask(connection_.openUni()); }
  Task<P2PResult<ByteBuffer>> readDatagram() override { return awaitEngine(connection_.readDatagram()); }
  P2PResult<void> sendDatagram(ByteBuffer datagram) override {
    return fromEngine(connection_.sendDatagram(std::move(datagram)));
  }
  std::optional<std::size_t> maxDatagramSize() const override { return connection_.maxDatagramSize(); }
  std::size_t datagramSendBufferSpace() const override { return connection_.datagramSendBufferSpace(); }

  P2PConnectionTotals totals() const override {
    const auto stats = connection_.stats();
    return {static_cast<std::int64_t>(stats.txDatagrams), static_cast<std::int64_t>(stats.rxDatagrams),
            static_cast<std::int64_t>(stats.lostPackets)};
  }

  std::vector<P2PPathInfo> paths() const override {
    std::vector<P2PPathInfo> paths;
    for (const auto& path : connection_.stats().paths) {
      P2PPathInfo info;
      info.id = (path.relay ? "relay:" : "direct:") + path.remoteAddress;
      info.isSelected = path.selected;
      info.remoteAddress = path.remoteAddress;
      info.isIP = !path.relay;
      info.isRelay = path.relay;
      info.rttMs = static_cast<std::uint64_t>(path.rttSeconds * 1000.0 + 0.5);
      info.stats = {info.rttMs,      path.txDatagrams,      path.txBytes,     path.rxDatagrams,
                    path.rxBytes,    path.cwnd,             path.congestionEvents, path.lostPackets,
                    path.lostBytes,  static_cast<std::uint32_t>(path.mtu)};
      paths.push_back(std::move(info));
    }
    return paths;
  }

 private:
  mutable QuicConnection connection_;
};

// The host's view of one attempt. The engine hands out connections whose handshake is done,
// so the steps answer at once; the peer's key was proved in that handshake.
class QuicP2PAccepting final : public P2PAccepting {
 public:
  explicit QuicP2PAccepting(QuicConnection connection) : connection_(std::move(connection)) {}
  Task<P2PResult<Bytes>> alpn() override { return answerNow<Bytes>(connection_.alpn()); }
  Task<P2PResult<std::shared_ptr<P2PConnection>>> connection() override {
    return answerNow<std::shared_ptr<P2PConnection>>(std::make_shared<QuicP2PConnection>(connection_));
  }

 private:
  template <class T>
  static Task<P2PResult<T>> answerNow(T value) {
    co_return std::move(value);
  }
  QuicConnection connection_;
};

class QuicP2PIncoming final : public P2PIncoming {
 public:
  explicit QuicP2PIncoming(QuicConnection connection) : connection_(std::move(connection)) {}
  std::string remoteAddress() const override { return connection_.remoteAddress(); }
  Task<P2PResult<std::shared_ptr<P2PAccepting>>> accept() override { return accepting(connection_); }
  void refuse() override { connection_.close(0, "refused"); }

 private:
  static Task<P2PResult<std::shared_ptr<P2PAccepting>>> accepting(QuicConnection connection) {
    co_return std::shared_ptr<P2PAccepting>(std::make_shared<QuicP2PAccepting>(std::move(connection)));
  }
  QuicConnection connection_;
};

// ---- Endpoint ----

// Gathers the accepted connections of an endpoint's sockets for acceptNext().
struct AcceptHub {
  std::mutex mutex;
  bool closed = false;
  std::deque<QuicConnection> ready;
  std::deque<FirstAnswer<std::shared_ptr<P2PIncoming>>::Producer> waiters;
  std::size_t limit = 64;

  void deliver(QuicConnection connection) {
    std::unique_lock lock(mutex);
    if (closed) return;
    while (!waiters.empty()) {
      auto waiter = std::move(waiters.front());
      waiters.pop_front();
      lock.unlock();
      if (waiter.settle(std::make_shared<QuicP2PIncoming>(connection))) return;
      lock.lock();
      if (closed) return;
    }
    if (ready.size() >= limit) {
      lock.unlock();
      connection.close(1, "too many connections waiting");
      return;
    }
    ready.push_back(std::move(connection));
  }
};

void pumpAccepts(Executor& executor, std::weak_ptr<AcceptHub> weakHub, std::shared_ptr<QuicEndpoint> endpoint) {
  auto next = endpoint->acceptNext();
  next.onSettled(executor, [&executor, weakHub, endpoint](std::optional<QuicConnection> connection) {
    auto hub = weakHub.lock();
    if (!connection || !hub) return;
    hub->deliver(std::move(*connection));
    pumpAccepts(executor, weakHub, endpoint);
  });
}

class QuicP2PEndpoint final : public P2PEndpoint, public std::enable_shared_from_this<QuicP2PEndpoint> {
 public:
  QuicP2PEndpoint(Executor& executor, std::shared_ptr<Executor> owned,
                  std::vector<std::shared_ptr<QuicEndpoint>> sockets, std::vector<bool> wildcard,
                  std::vector<std::string> alpns, std::size_t pendingLimit, std::vector<quic::QuicRelayTarget> relays,
                  std::optional<crypto::Ed25519PrivateKey> key)
      : owned_(std::move(owned)), executor_(executor), sockets_(std::move(sockets)), wildcard_(std::move(wildcard)),
        alpns_(std::move(alpns)), hub_(std::make_shared<AcceptHub>()), relays_(std::move(relays)) {
    id_ = sockets_.front()->identifier();
    hub_->limit = pendingLimit;
    for (const auto& socket : sockets_) pumpAccepts(executor_, hub_, socket);
    if (!relays_.empty() && key) {
      // The home relay is registered from the socket of its address family, so that the
      // relay sees (and keeps open) the same mapping that carries the relayed packets.
      const bool v6 = relays_.front().address.ss_family == AF_INET6;
      for (const auto& socket : sockets_) {
        if (P2PSocketAddress::isIPv6(socket->boundSocket()) != v6) continue;
        std::vector<quic::QuicRelayTarget> sameFamily;
        for (const auto& relay : relays_) {
          if ((relay.address.ss_family == AF_INET6) == v6) sameFamily.push_back(relay);
        }
        socket->useRelays(std::move(sameFamily), *key);
        relaySocket_ = socket;
        break;
      }
    }
  }
  ~QuicP2PEndpoint() override { shutdown(); }

  const std::string& id() const override { return id_; }

  std::vector<std::string> boundSockets() const override {
    std::vector<std::string> sockets;
    for (const auto& socket : sockets_) sockets.push_back(socket->boundSocket());
    return sockets;
  }

  P2PEndpointAddress address() const override {
    P2PEndpointAddress address{id_, relaySocket_ ? relaySocket_->homeRelay() : std::nullopt, {}};
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      const std::string bound = sockets_[i]->boundSocket();
      if (!wildcard_[i]) {
        address.directAddresses.push_back(bound);
        continue;
      }
      const bool v6 = P2PSocketAddress::isIPv6(bound);
      for (const auto& host : interfaceAddresses(v6)) {
        auto text = P2PSocketAddress::canonical((v6 ? "[" + host + "]" : host) + ":" + std::to_string(sockets_[i]->port()));
        if (text) address.directAddresses.push_back(*text);
      }
    }
    return address;
  }

  std::optional<std::string> relayRefusal() const override {
    return relaySocket_ ? relaySocket_->relayRefusal() : std::nullopt;
  }

  Task<P2PResult<void>> online() override {
    if (relaySocket_) return relayOnlineTask(shared_from_this(), relaySocket_->waitOnline());
    FirstAnswer<bool> closed(true);
    {
      std::lock_guard lock(mutex_);
      if (!closed_) onlineWaiters_.push_back(closed.producer());
    }
    if (isClosed()) closed.settle(true);
    return onlineTask(std::move(closed));
  }

  Task<std::shared_ptr<P2PIncoming>> acceptNext() override {
    FirstAnswer<std::shared_ptr<P2PIncoming>> answer(nullptr);
    {
      std::lock_guard lock(hub_->mutex);
      if (hub_->closed) {
        answer.settle(nullptr);
      } else {
        if (!hub_->ready.empty()) {
          answer.settle(std::make_shared<QuicP2PIncoming>(std::move(hub_->ready.front())));
          hub_->ready.pop_front();
        } else {
          hub_->waiters.push_back(answer.producer());
        }
      }
    }
    return acceptTask(std::move(answer));
  }

  Task<P2PResult<std::shared_ptr<P2PConnection>>> connect(P2PEndpointAddress address,
                                                          std::vector<std::string> alpns) override {
    if (alpns.empty()) alpns = alpns_;
    return connectTask(shared_from_this(), std::move(address), std::move(alpns));
  }

  P2PCounters counters() const override {
    std::map<std::string, std::uint64_t> sums;
    for (const auto& socket : sockets_) {
      for (const auto& [name, value] : socket->counters()) sums[name] += value;
    }
    static const std::map<std::string, std::string> kDescriptions = {
        {"num_conns_opened", "connections opened, dialled or accepted"},
        {"num_conns_direct", "connections that had a direct path, from the start or by hole punching"},
        {"num_holepunch_attempts", "relayed connections that tried a direct path"},
        {"num_holepunch_failures", "relayed connections whose direct path never answered"},
        {"num_direct_lost", "direct paths that went silent, their connections back through the relay"},
        {"num_handshake_failures", "handshakes that failed (wrong key, timeout, refused)"},
        {"num_conns_refused", "connection attempts turned away by the per-source and total limits"},
        {"num_packets_dropped", "UDP packets that belonged to no connection and started none"},
    };
    P2PCounters counters;
    for (const auto& [name, value] : sums) {
      auto description = kDescriptions.find(name);
      counters[name] = {value, description == kDescriptions.end() ? name : description->second};
    }
    return counters;
  }

  Task<void> close() override { return closeTask(shared_from_this()); }
  bool isClosed() const override {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  static Task<P2PResult<void>> onlineTask(FirstAnswer<bool> closed) {
    const CancellationToken token = co_await currentToken();
    closed.settleOnCancel(token, false);
    const bool endpointClosed = co_await closed;
    if (!endpointClosed) co_return std::unexpected(P2PError::of(P2PErrorKind::cancelled));
    co_return std::unexpected(P2PError::of(P2PErrorKind::endpointClosed, "no relay was reached"));
  }

  static Task<P2PResult<void>> relayOnlineTask(std::shared_ptr<QuicP2PEndpoint> self, FirstAnswer<bool> registered) {
    const CancellationToken token = co_await currentToken();
    registered.settleOnCancel(token, false);
    const bool online = co_await registered;
    if (online) co_return P2PResult<void>{};
    if (self->isClosed()) co_return std::unexpected(P2PError::of(P2PErrorKind::endpointClosed, "no relay was reached"));
    co_return std::unexpected(P2PError::of(P2PErrorKind::cancelled));
  }

  static Task<std::shared_ptr<P2PIncoming>> acceptTask(FirstAnswer<std::shared_ptr<P2PIncoming>> answer) {
    const CancellationToken token = co_await currentToken();
    answer.settleOnCancel(token, nullptr);
    co_return co_await answer;
  }

  static Task<void> closeTask(std::shared_ptr<QuicP2PEndpoint> self) {
    self->shutdown();
    co_return;
  }

  // Dials every direct address of the peer at once; the first proved connection wins and
  // the others are closed.
  static Task<P2PResult<std::shared_ptr<P2PConnection>>> connectTask(std::shared_ptr<QuicP2PEndpoint> self,
                                                                     P2PEndpointAddress address,
                                                                     std::vector<std::string> alpns) {
    if (!P2PEndpointID::isValid(address.id)) {
      co_return std::unexpected(P2PError::of(P2PErrorKind::invalidArgument, "not an endpoint identifier"));
    }
    if (self->isClosed()) co_return std::unexpected(P2PError::of(P2PErrorKind::endpointClosed));
    struct Race {
      std::mutex mutex;
      std::size_t remaining = 0;
      P2PError lastError = P2PError::of(P2PErrorKind::connectFailed, "no direct address this endpoint can reach");
      bool relayStarted = false;
      TimerHandle relayTimer;
    };
    auto race = std::make_shared<Race>();
    // One path's end: a connection wins the race (a later winner is closed); a failure is
    // counted, and the last one settles the race with it. True when the path failed.
    auto pathEnded = [race](auto& producer, QuicResult<QuicConnection>& result) {
      if (result) {
        auto connection = std::make_shared<QuicP2PConnection>(*result);
        if (!producer.settle(std::shared_ptr<P2PConnection>(connection))) result->close(0, "another path won");
        return false;
      }
      std::lock_guard lock(race->mutex);
      race->lastError = toP2P(result.error());
      race->lastError.kind = P2PErrorKind::connectFailed;
      if (--race->remaining == 0) producer.settle(std::unexpected(race->lastError));
      return true;
    };
    FirstAnswer<P2PResult<std::shared_ptr<P2PConnection>>> winner(std::unexpected(race->lastError));
    std::vector<std::pair<std::shared_ptr<QuicEndpoint>, std::pair<std::string, std::uint16_t>>> candidates;
    for (const auto& text : address.directAddresses) {
      auto target = hostAndPort(text);
      if (!target || candidates.size() == kMaxDialCandidates) continue;
      const bool v6 = target->first.find(':') != std::string::npos;
      for (const auto& socket : self->sockets_) {
        if (P2PSocketAddress::isIPv6(socket->boundSocket()) == v6) {
          candidates.push_back({socket, *target});
          break;
        }
      }
    }
    // Through the relay the ticket names, when it is one of ours (only then do we hold its
    // port and access token).
    std::shared_ptr<QuicEndpoint> relaySocket;
    std::optional<quic::QuicRelayTarget> relay;
    const auto targetKey = relay::parseToken(address.id);
    if (address.relayURL && targetKey) {
      for (const auto& known : self->relays_) {
        if (known.url != *address.relayURL) continue;
        for (const auto& socket : self->sockets_) {
          if (P2PSocketAddress::isIPv6(socket->boundSocket()) == (known.address.ss_family == AF_INET6)) {
            relaySocket = socket;
            relay = known;
            break;
          }
        }
        break;
      }
    }
    race->remaining = candidates.size() + (relay ? 1 : 0);
    if (race->remaining == 0) winner.settle(std::unexpected(race->lastError));
    // Direct addresses go first: the relay joins once they have all failed, or after a
    // moment (an unreachable address takes the whole handshake to fail). Racing both at once
    // would leave the host a second connection that the client closes; a direct path that
    // only hole punching finds is taken by the relayed connection later anyway.
    std::function<void()> startRelay;
    if (relay) {
      startRelay = [race, pathEnded, relaySocket, relay = *relay, key = *targetKey, id = address.id, alpns,
                    executor = &self->executor_, producer = winner.producer()]() {
        {
          std::lock_guard lock(race->mutex);
          if (race->relayStarted || producer.isSettled()) return;
          race->relayStarted = true;
        }
        auto dialled = relaySocket->dialViaRelay(relay, key, id, alpns);
        dialled.onSettled(*executor, [pathEnded, producer](QuicResult<QuicConnection> result) mutable {
          pathEnded(producer, result);
        });
      };
      if (candidates.empty()) {
        startRelay();
      } else {
        race->relayTimer = self->executor_.postAfter(kRelayDialDelaySeconds, startRelay);
      }
    }
    auto directLeft = std::make_shared<std::atomic<std::size_t>>(candidates.size());
    for (auto& [socket, target] : candidates) {
      auto dialled = socket->dial(target.first, target.second, address.id, alpns);
      dialled.onSettled(self->executor_, [race, pathEnded, directLeft, startRelay, producer = winner.producer()](
                                             QuicResult<QuicConnection> result) mutable {
        if (!pathEnded(producer, result)) return;
        if (directLeft->fetch_sub(1) == 1 && startRelay) {
          race->relayTimer.cancel();
          startRelay();
        }
      });
    }
    startRelay = nullptr;  // the timer and the direct dials hold their own copies
    const CancellationToken token = co_await currentToken();
    winner.settleOnCancel(token, std::unexpected(P2PError::of(P2PErrorKind::cancelled)));
    co_return co_await winner;
  }

  static std::vector<std::string> interfaceAddresses(bool v6) {
    std::vector<std::string> hosts;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return hosts;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
      if (!entry->ifa_addr || entry->ifa_addr->sa_family != (v6 ? AF_INET6 : AF_INET)) continue;
      std::string text = quic::socketAddressText(entry->ifa_addr);
      std::string host = text.substr(0, text.rfind(':'));
      if (v6) {
        host = host.substr(1, host.size() - 2);
        const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        if (IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr) && entry->ifa_name) host += std::string("%") + entry->ifa_name;
      }
      hosts.push_back(host);
    }
    freeifaddrs(list);
    return hosts;
  }

  void shutdown() {
    std::vector<FirstAnswer<bool>::Producer> waiters;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      waiters = std::move(onlineWaiters_);
    }
    for (auto& waiter : waiters) waiter.settle(true);
    std::deque<FirstAnswer<std::shared_ptr<P2PIncoming>>::Producer> acceptWaiters;
    {
      std::lock_guard lock(hub_->mutex);
      hub_->closed = true;
      hub_->ready.clear();
      acceptWaiters = std::move(hub_->waiters);
    }
    acceptWaiters.clear();  // they answer none
    for (auto& socket : sockets_) socket->close();
  }

  // The network's executor when the network owns it: kept as long as the endpoint.
  std::shared_ptr<Executor> owned_;
  Executor& executor_;
  std::string id_;
  std::vector<std::shared_ptr<QuicEndpoint>> sockets_;
  std::vector<bool> wildcard_;
  std::vector<std::string> alpns_;
  std::shared_ptr<AcceptHub> hub_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<FirstAnswer<bool>::Producer> onlineWaiters_;
  std::vector<quic::QuicRelayTarget> relays_;
  std::shared_ptr<QuicEndpoint> relaySocket_;
};

// A relay of the map as the endpoint uses it: its URL's host resolved, its UDP port (the one
// the URL names, else the map's QUIC port, else 7842) and its access token. The URL's port
// comes first because a ticket carries only the URL: a client finds the port nowhere else.
// None when the host does not resolve or the token is not 64 hexadecimal characters.
std::optional<quic::QuicRelayTarget> resolveRelay(const P2PRelay& relay) {
  const auto parsed = P2PRelayAddress::parse(relay.url);
  if (!parsed) return std::nullopt;
  const std::string& host = parsed->host;
  const auto token = relay::parseToken(relay.authToken.value_or(""));
  if (!token || host.empty()) return std::nullopt;
  asio::error_code error;
  auto address = asio::ip::make_address(host, error);
  if (error) {
    asio::io_context io;
    asio::ip::udp::resolver resolver(io);
    auto results = resolver.resolve(host, "", error);
    if (error || results.empty()) return std::nullopt;
    address = results.begin()->endpoint().address();
  }
  const asio::ip::udp::endpoint endpoint(address, parsed->udpPort(relay.quicPort));
  quic::QuicRelayTarget target;
  target.url = relay.url;
  std::memcpy(&target.address, endpoint.data(), endpoint.size());
  target.length = static_cast<socklen_t>(endpoint.size());
  target.token = *token;
  return target;
}

// ---- Binding ----

class CollectingBuilder final : public P2PEndpointBuilder {
 public:
  P2PResult<void> bindAddress(std::string_view address) override {
    auto canonical = P2PSocketAddress::canonical(address);
    if (!canonical) return std::unexpected(canonical.error());
    auto& slot = P2PSocketAddress::isIPv6(*canonical) ? v6 : v4;
    if (slot) return std::unexpected(P2PError::of(P2PErrorKind::invalidArgument, "a second address of one family"));
    slot = *canonical;
    return {};
  }
  std::optional<std::string> v4;
  std::optional<std::string> v6;
};

class QuicP2PNetwork final : public P2PNetwork {
 public:
  QuicP2PNetwork(Executor& executor, QuicP2PNetworkOptions options, std::shared_ptr<Executor> owned = nullptr)
      : owned_(std::move(owned)), executor_(executor), options_(std::move(options)) {}

  Task<P2PResult<std::shared_ptr<P2PEndpoint>>> bind(P2PBindOptions options) override {
    return bindTask(executor_, owned_, options_, std::move(options));
  }

 private:
  // `owned` keeps the executor for as long as the bind runs, whoever still holds the network.
  static Task<P2PResult<std::shared_ptr<P2PEndpoint>>> bindTask(Executor& executor, std::shared_ptr<Executor> owned,
                                                               QuicP2PNetworkOptions network, P2PBindOptions options) {
    if (options.secretKey.size() != 32) {
      co_return std::unexpected(P2PError::of(P2PErrorKind::invalidArgument, "the node secret is not 32 bytes"));
    }
    if (options.alpns.empty()) co_return std::unexpected(P2PError::of(P2PErrorKind::invalidArgument, "no ALPN"));
    CollectingBuilder builder;
    const auto preset = options.preset ? options.preset : basePreset();
    preset->apply(builder);

    struct Wanted {
      std::string address;
      bool required;  // asked for by the preset: failing to bind it fails the bind
      bool wildcard;
    };
    std::vector<Wanted> wanted;
    if (network.onlyHost) {
      wanted.push_back({P2PSocketAddress::isIPv6(*network.onlyHost + ":0") ? "[" + *network.onlyHost + "]:0"
                                                                            : *network.onlyHost + ":0",
                        true, false});
    } else {
      wanted.push_back({builder.v4.value_or("0.0.0.0:0"), builder.v4.has_value(), true});
      wanted.push_back({builder.v6.value_or("[::]:0"), builder.v6.has_value(), true});
    }

    quic::QuicLimits limits = network.limits;
    limits.datagramQueueBytes = options.datagramSendBufferSize;
    limits.maxDatagramFrameBytes = options.takesDatagrams ? std::max<std::uint64_t>(limits.maxDatagramFrameBytes, 1) : 0;

    std::vector<std::shared_ptr<QuicEndpoint>> sockets;
    std::vector<bool> wildcard;
    for (const auto& want : wanted) {
      auto target = hostAndPort(want.address);
      std::string host;
      std::uint16_t port = 0;
      if (target) {
        host = target->first;
        port = target->second;
      } else {
        // Port 0 does not pass hostAndPort: take the host part of the canonical text.
        auto canonical = P2PSocketAddress::canonical(want.address);
        if (!canonical) co_return std::unexpected(canonical.error());
        host = canonical->substr(0, canonical->rfind(':'));
        if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
      }
      quic::QuicEndpointConfig config{Bytes(options.secretKey.view().begin(), options.secretKey.view().end()),
                                      options.alpns, host, port, limits, network.log};
      auto endpoint = QuicEndpoint::bind(std::move(config));
      if (!endpoint) {
        if (!want.required && !sockets.empty()) continue;  // no IPv6 on this machine
        for (auto& bound : sockets) bound->close();
        co_return std::unexpected(P2PError::of(
            endpoint.error().kind == QuicError::Kind::invalid ? P2PErrorKind::invalidArgument : P2PErrorKind::bindFailed,
            endpoint.error().message));
      }
      sockets.push_back(*endpoint);
      wildcard.push_back(want.wildcard);
    }
    std::vector<quic::QuicRelayTarget> relays;
    if (options.relayMode.custom) {
      for (const auto& relay : options.relayMode.custom->relays()) {
        if (auto target = resolveRelay(relay)) relays.push_back(*target);
      }
    }
    std::optional<crypto::Ed25519PrivateKey> key;
    if (auto made = crypto::Ed25519PrivateKey::fromSeed(options.secretKey.view())) key = *made;
    co_return std::shared_ptr<P2PEndpoint>(std::make_shared<QuicP2PEndpoint>(
        executor, std::move(owned), std::move(sockets), std::move(wildcard), options.alpns, limits.maxPendingAccepts,
        std::move(relays), std::move(key)));
  }

  // Keeps the executor alive as long as the network, when the network was given it to own.
  std::shared_ptr<Executor> owned_;
  Executor& executor_;
  QuicP2PNetworkOptions options_;
};

}  // namespace

std::shared_ptr<P2PNetwork> makeQuicP2PNetwork(Executor& executor, QuicP2PNetworkOptions options) {
  return std::make_shared<QuicP2PNetwork>(executor, std::move(options));
}

std::shared_ptr<P2PNetwork> makeQuicP2PNetwork(std::shared_ptr<Executor> executor, QuicP2PNetworkOptions options) {
  Executor& kept = *executor;
  return std::make_shared<QuicP2PNetwork>(kept, std::move(options), std::move(executor));
}

}  // namespace tavrel
