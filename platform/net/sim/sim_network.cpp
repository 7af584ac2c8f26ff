#include "platform/net/sim/sim_network.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/net/event_mailbox.h"

namespace tavrel {
namespace {

class SimTcpConnection;
class SimTcpListener;
class SimUdpSocket;
class SimHost;

using PortKey = std::pair<std::string, std::uint16_t>;
constexpr std::uint16_t kFirstEphemeralPort = 49152;

bool isLoopbackName(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

bool isWildcard(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

}  // namespace

struct SimNetwork::Core : std::enable_shared_from_this<SimNetwork::Core> {
  Core(ManualScheduler& scheduler, Options options) : scheduler(scheduler), options(options) {}

  ManualScheduler& scheduler;
  const Options options;

  // Guards everything below and every socket's state. Never held while user code runs or
  // while a socket may be destroyed.
  mutable std::mutex mutex;
  std::map<std::string, std::unique_ptr<SimHost>> hosts;
  std::set<std::string> unreachable;
  std::map<PortKey, std::weak_ptr<SimTcpListener>> listeners;
  std::map<PortKey, std::weak_ptr<SimUdpSocket>> udpSockets;
  std::set<PortKey> tcpPorts;
  std::vector<std::weak_ptr<SimTcpConnection>> connections;
  ListenFault listenFault;
  DatagramFilter datagramFilter;
  std::size_t lost = 0;
  std::map<std::string, std::uint32_t> nextTcpPort;
  std::map<std::string, std::uint32_t> nextUdpPort;
  // References taken under the lock that must not be the last one while it is held (a
  // socket's destructor takes the lock); released by CoreLock after unlocking.
  std::vector<std::shared_ptr<void>> graveyard;

  template <class T>
  std::shared_ptr<T> keepLocked(std::shared_ptr<T> object) {
    if (object) graveyard.push_back(object);
    return object;
  }

  // The address a dial or send from `self` reaches.
  static std::string resolve(const std::string& host, const std::string& self) {
    return isLoopbackName(host) ? self : host;
  }

  // Ephemeral ports go round from 49152, as the kernel's do: a port just freed is not the
  // next one handed out.
  std::optional<std::uint16_t> freePortLocked(const std::string& address, bool tcp) {
    constexpr std::uint32_t span = 65536 - kFirstEphemeralPort;
    std::uint32_t& next = (tcp ? nextTcpPort : nextUdpPort)[address];
    for (std::uint32_t tried = 0; tried < span; ++tried) {
      const PortKey key{address, static_cast<std::uint16_t>(kFirstEphemeralPort + next)};
      next = (next + 1) % span;
      const bool taken = tcp ? (tcpPorts.contains(key) || listeners.contains(key)) : udpSockets.contains(key);
      if (!taken) return key.second;
    }
    return std::nullopt;
  }

  bool reachableLocked(const std::string& a, const std::string& b) const {
    return !unreachable.contains(a) && !unreachable.contains(b);
  }

  void later(double delay, Closure task) { scheduler.postAfter(delay, std::move(task)); }
};

namespace {

using Core = SimNetwork::Core;

// The core's lock; what was kept alive meanwhile is let go after unlocking.
class CoreLock {
 public:
  explicit CoreLock(Core& core) : core_(core), lock_(core.mutex) {}
  ~CoreLock() {
    std::vector<std::shared_ptr<void>> released;
    released.swap(core_.graveyard);
    lock_.unlock();
  }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;

 private:
  Core& core_;
  std::unique_lock<std::mutex> lock_;
};

// Moves events to the owner's executor; a socket closes it under the core's lock on cancel.
template <class Handler>
std::shared_ptr<const Handler> share(Handler handler) {
  return std::make_shared<const Handler>(std::move(handler));
}

// ---------------------------------------------------------------------------------------
// TCP

class SimTcpConnection final : public TcpConnection, public std::enable_shared_from_this<SimTcpConnection> {
 public:
  SimTcpConnection(std::shared_ptr<Core> core, std::string address, TcpParameters parameters)
      : core_(std::move(core)), address_(std::move(address)), parameters_(std::move(parameters)) {}
  ~SimTcpConnection() override { cancel(); }

  // --- Made by the network, under its lock.
  void setDialLocked(NetEndpoint target, std::uint16_t localPort) {
    target_ = std::move(target);
    local_ = NetEndpoint{address_, localPort};
    dialer_ = true;
  }
  void setAcceptedLocked(NetEndpoint local, NetEndpoint remote, const std::shared_ptr<SimTcpConnection>& peer) {
    local_ = std::move(local);
    remote_ = std::move(remote);
    peer_ = peer;
  }

  void setStateHandler(StateHandler handler) override {
    auto stored = share(std::move(handler));
    CoreLock lock(*core_);
    if (state_ == State::cancelled) return;
    std::swap(stateHandler_, stored);
  }

  void start(Executor& executor) override {
    CoreLock lock(*core_);
    if (started_ || state_ == State::cancelled) return;
    started_ = true;
    mailbox_->open(executor.weak());
    if (!dialer_) {
      setStateLocked(State::ready, std::nullopt);
      admitWaitingLocked();
      satisfyReceivesLocked();
      return;
    }
    setStateLocked(State::preparing, std::nullopt);
    core_->later(core_->options.latency, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->reachListener();
    });
  }

  void send(ByteBuffer bytes, SendCompletion completion) override {
    CoreLock lock(*core_);
    if (state_ == State::cancelled) return;
    if (state_ == State::failed) {
      pushCompletionLocked(std::move(completion), error_);
      return;
    }
    waiting_.push_back(PendingSend{std::move(bytes), 0, std::move(completion)});
    waitingBytes_ += waiting_.back().bytes.size();
    if (state_ == State::ready) admitWaitingLocked();
  }

  void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) override {
    CoreLock lock(*core_);
    if (state_ == State::cancelled) return;
    receives_.push_back(PendingReceive{std::max<std::size_t>(minimum, 1), std::max<std::size_t>(maximum, 1),
                                       std::move(handler)});
    satisfyReceivesLocked();
  }

  void cancel() override {
    std::vector<Closure> trash;
    std::deque<PendingSend> sends;
    std::deque<PendingReceive> receives;
    std::shared_ptr<const StateHandler> handler;
    {
      CoreLock lock(*core_);
      if (state_ == State::cancelled) return;
      const bool wasConnected = state_ != State::failed;
      state_ = State::cancelled;
      trash = mailbox_->close();
      sends.swap(waiting_);
      receives.swap(receives_);
      handler.swap(stateHandler_);
      if (dialer_ && local_) core_->tcpPorts.erase(PortKey{local_->host, local_->port});
      if (auto peer = core_->keepLocked(peer_.lock()); peer && wasConnected) {
        // A close: what this end already sent still arrives, then the end of the stream.
        peer->peerClosedLocked();
      }
      inbox_.clear();
    }
    // Destroyed here, outside the lock: they may own things whose destructors call back.
  }

  State state() const override {
    CoreLock lock(*core_);
    return state_;
  }
  const TcpParameters& parameters() const override { return parameters_; }
  std::optional<NetEndpoint> remoteEndpoint() const override {
    CoreLock lock(*core_);
    return remote_ ? remote_ : target_;
  }
  std::optional<NetEndpoint> localEndpoint() const override {
    CoreLock lock(*core_);
    return local_;
  }
  std::optional<std::size_t> unsentBytes() const override {
    CoreLock lock(*core_);
    if (state_ != State::ready) return std::nullopt;
    return waitingBytes_ + sendBuffered_;
  }
  std::optional<TcpSendQueue> sendQueue() const override {
    CoreLock lock(*core_);
    if (state_ != State::ready) return std::nullopt;
    return TcpSendQueue{waitingBytes_, sendBuffered_, sendBuffered_, core_->options.tcpSendBufferBytes};
  }
  std::optional<TcpSocketOptions> socketOptions() const override {
    CoreLock lock(*core_);
    if (state_ != State::ready) return std::nullopt;
    TcpSocketOptions options;
    options.noDelay = parameters_.noDelay;
    options.keepalive = parameters_.keepalive;
    options.keepaliveIdleSeconds = parameters_.keepaliveIdleSeconds;
    options.keepaliveIntervalSeconds = parameters_.keepaliveIntervalSeconds;
    options.keepaliveCount = parameters_.keepaliveCount;
    options.typeOfService = static_cast<int>(parameters_.trafficClass);
    options.sendBufferBytes = static_cast<int>(core_->options.tcpSendBufferBytes);
    options.notSentLowWaterBytes = parameters_.notSentLowWaterBytes.value_or(0);
    return options;
  }

  // --- The network's side, under its lock.

  // The peer closed: after the bytes on their way, the stream ends.
  void peerClosedLocked() {
    endPending_ = true;
    scheduleTransferLocked();
  }

  void failLocked(NetError error) {
    if (state_ == State::cancelled || state_ == State::failed) return;
    error_ = error;
    setStateLocked(State::failed, error);
    for (auto& pending : waiting_) pushCompletionLocked(std::move(pending.done), error);
    waiting_.clear();
    waitingBytes_ = 0;
    arriving_.clear();
    satisfyReceivesLocked();
  }

  bool involves(const std::string& address) const {
    return (local_ && local_->host == address) || (remote_ && remote_->host == address);
  }

  std::shared_ptr<EventMailbox> mailbox_ = std::make_shared<EventMailbox>();

 private:
  friend class SimTcpListener;
  struct PendingSend {
    ByteBuffer bytes;
    std::size_t offset = 0;
    SendCompletion done;
  };
  struct PendingReceive {
    std::size_t minimum;
    std::size_t maximum;
    ReceiveHandler handler;
  };

  void setStateLocked(State state, std::optional<NetError> error) {
    state_ = state;
    if (!started_) return;
    mailbox_->push([weak = weak_from_this(), state, error] {
      auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<const StateHandler> handler;
      {
        CoreLock lock(*self->core_);
        handler = self->stateHandler_;
      }
      if (handler && *handler) (*handler)(state, error);
    });
  }

  void pushCompletionLocked(SendCompletion done, std::optional<NetError> error) {
    if (!done || !started_) return;
    mailbox_->push([done = std::move(done), error]() mutable { done(error); });
  }

  // The dial reaches the far host.
  void reachListener() {
    std::shared_ptr<SimTcpListener> listener;
    {
      CoreLock lock(*core_);
      if (state_ != State::preparing) return;
      const std::string address = Core::resolve(target_->host, address_);
      if (!core_->reachableLocked(address_, address)) {
        const double timeout = parameters_.connectionTimeoutSeconds;
        if (timeout > 0) {
          core_->later(std::max(0.0, timeout - core_->options.latency), [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            CoreLock inner(*self->core_);
            if (self->state_ == State::preparing) self->failLocked(NetError::of(std::errc::timed_out));
          });
        }
        return;
      }
      auto found = core_->listeners.find(PortKey{address, target_->port});
      if (found != core_->listeners.end()) listener = core_->keepLocked(found->second.lock());
      if (!listener) {
        core_->later(core_->options.latency, [weak = weak_from_this()] {
          auto self = weak.lock();
          if (!self) return;
          CoreLock inner(*self->core_);
          if (self->state_ == State::preparing) self->failLocked(NetError::of(std::errc::connection_refused));
        });
        return;
      }
    }
    acceptAt(listener);
  }

  void acceptAt(const std::shared_ptr<SimTcpListener>& listener);

  void admitWaitingLocked() {
    const std::size_t capacity = core_->options.tcpSendBufferBytes;
    auto peer = core_->keepLocked(peer_.lock());
    if (!peer || peer->state_ == State::cancelled) {
      if (!waiting_.empty()) {
        // Nobody reads at the far end any more: it answers with a reset, one round trip on.
        core_->later(2 * core_->options.latency, [weak = weak_from_this()] {
          auto self = weak.lock();
          if (!self) return;
          CoreLock lock(*self->core_);
          self->failLocked(NetError::of(std::errc::connection_reset));
        });
      }
      return;
    }
    // As the kernel does with TCP_NOTSENT_LOWAT: a send is taken on only while fewer bytes
    // than the mark wait unsent (here everything buffered counts as unsent).
    const std::size_t lowWater = parameters_.notSentLowWaterBytes && *parameters_.notSentLowWaterBytes > 0
                                     ? static_cast<std::size_t>(*parameters_.notSentLowWaterBytes)
                                     : capacity;
    bool moved = false;
    while (!waiting_.empty() && sendBuffered_ < capacity && sendBuffered_ < lowWater) {
      PendingSend& front = waiting_.front();
      const std::size_t room = capacity - sendBuffered_;
      const std::size_t left = front.bytes.size() - front.offset;
      const std::size_t take = std::min(room, left);
      if (take > 0) {
        peer->arriving_.push_back(front.bytes.slice(front.offset, take));
        front.offset += take;
        sendBuffered_ += take;
        waitingBytes_ -= take;
        moved = true;
      }
      if (front.offset == front.bytes.size()) {
        pushCompletionLocked(std::move(front.done), std::nullopt);
        waiting_.pop_front();
      }
    }
    if (moved) peer->scheduleTransferLocked();
  }

  void scheduleTransferLocked() {
    if (transferScheduled_) return;
    transferScheduled_ = true;
    core_->later(core_->options.latency, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->transfer();
    });
  }

  // Bytes on their way from the peer enter this end's receive buffer while it has room.
  void transfer() {
    CoreLock lock(*core_);
    transferScheduled_ = false;
    if (state_ == State::cancelled || state_ == State::failed) return;
    const std::size_t capacity = core_->options.tcpReceiveBufferBytes;
    std::size_t moved = 0;
    while (!arriving_.empty() && inboxBytes_ < capacity) {
      ByteBuffer& front = arriving_.front();
      const std::size_t take = std::min(front.size(), capacity - inboxBytes_);
      inbox_.push_back(front.slice(0, take));
      inboxBytes_ += take;
      moved += take;
      if (take == front.size()) {
        arriving_.pop_front();
      } else {
        front = front.slice(take);
      }
    }
    if (arriving_.empty() && endPending_) endOfStream_ = true;
    if (auto peer = core_->keepLocked(peer_.lock()); peer && moved > 0) {
      peer->sendBuffered_ -= moved;
      if (peer->state_ == State::ready) peer->admitWaitingLocked();
    }
    satisfyReceivesLocked();
  }

  void satisfyReceivesLocked() {
    if (!started_) return;
    const bool readable = state_ == State::ready || state_ == State::failed;
    if (!readable) return;
    bool freed = false;
    while (!receives_.empty()) {
      PendingReceive& next = receives_.front();
      if (error_) {
        mailbox_->push([handler = std::move(next.handler), error = error_]() mutable { handler({}, false, error); });
        receives_.pop_front();
        continue;
      }
      if (inboxBytes_ < next.minimum && !endOfStream_) break;
      ByteBuffer bytes = takeLocked(next.maximum);
      freed = freed || !bytes.empty();
      const bool complete = endOfStream_ && inboxBytes_ == 0;
      mailbox_->push([handler = std::move(next.handler), bytes = std::move(bytes), complete]() mutable {
        handler(std::move(bytes), complete, std::nullopt);
      });
      receives_.pop_front();
    }
    if (freed && !arriving_.empty()) scheduleTransferLocked();
  }

  // Up to `maximum` bytes from the receive buffer; a slice when one piece holds them all.
  ByteBuffer takeLocked(std::size_t maximum) {
    if (inbox_.empty()) return {};
    if (inbox_.front().size() >= maximum || inbox_.size() == 1) {
      ByteBuffer& front = inbox_.front();
      const std::size_t take = std::min(front.size(), maximum);
      ByteBuffer out = front.slice(0, take);
      if (take == front.size()) {
        inbox_.pop_front();
      } else {
        front = front.slice(take);
      }
      inboxBytes_ -= take;
      return out;
    }
    Bytes joined;
    joined.reserve(std::min(maximum, inboxBytes_));
    while (!inbox_.empty() && joined.size() < maximum) {
      ByteBuffer& front = inbox_.front();
      const std::size_t take = std::min(front.size(), maximum - joined.size());
      joined.insert(joined.end(), front.data(), front.data() + take);
      if (take == front.size()) {
        inbox_.pop_front();
      } else {
        front = front.slice(take);
      }
      inboxBytes_ -= take;
    }
    return ByteBuffer(std::move(joined));
  }

  const std::shared_ptr<Core> core_;
  const std::string address_;
  const TcpParameters parameters_;

  // Under the core's lock.
  State state_ = State::setup;
  bool started_ = false;
  bool dialer_ = false;
  std::optional<NetEndpoint> target_;
  std::optional<NetEndpoint> local_;
  std::optional<NetEndpoint> remote_;
  std::weak_ptr<SimTcpConnection> peer_;
  std::shared_ptr<const StateHandler> stateHandler_;
  std::optional<NetError> error_;
  // Sending: sends not yet in the send buffer, and the buffer's fill (bytes taken that the
  // peer's receive buffer has not yet taken; they wait in the peer's `arriving_`).
  std::deque<PendingSend> waiting_;
  std::size_t waitingBytes_ = 0;
  std::size_t sendBuffered_ = 0;
  // Receiving.
  std::deque<ByteBuffer> arriving_;
  bool transferScheduled_ = false;
  bool endPending_ = false;
  std::deque<ByteBuffer> inbox_;
  std::size_t inboxBytes_ = 0;
  bool endOfStream_ = false;
  std::deque<PendingReceive> receives_;
};

class SimTcpListener final : public TcpListener, public std::enable_shared_from_this<SimTcpListener> {
 public:
  SimTcpListener(std::shared_ptr<Core> core, std::string address, Options options, std::uint16_t port)
      : core_(std::move(core)), address_(std::move(address)), options_(std::move(options)), port_(port) {}
  ~SimTcpListener() override { cancel(); }

  void setStateHandler(StateHandler handler) override {
    auto stored = share(std::move(handler));
    CoreLock lock(*core_);
    if (state_ == State::cancelled) return;
    std::swap(stateHandler_, stored);
  }
  void setNewConnectionHandler(ConnectionHandler handler) override {
    auto stored = share(std::move(handler));
    CoreLock lock(*core_);
    if (state_ == State::cancelled) return;
    std::swap(connectionHandler_, stored);
  }
  void start(Executor& executor) override {
    CoreLock lock(*core_);
    if (started_ || state_ != State::setup) return;
    started_ = true;
    mailbox_->open(executor.weak());
    setStateLocked(State::ready, std::nullopt);
    for (auto& connection : backlog_) handOverLocked(std::move(connection));
    backlog_.clear();
  }
  void cancel() override {
    std::vector<Closure> trash;
    std::vector<std::shared_ptr<SimTcpConnection>> unaccepted;
    std::shared_ptr<const StateHandler> state;
    std::shared_ptr<const ConnectionHandler> connection;
    {
      CoreLock lock(*core_);
      if (state_ == State::cancelled) return;
      state_ = State::cancelled;
      unregisterLocked();
      trash = mailbox_->close();
      unaccepted.swap(backlog_);
      state.swap(stateHandler_);
      connection.swap(connectionHandler_);
    }
  }
  State state() const override {
    CoreLock lock(*core_);
    return state_;
  }
  std::uint16_t port() const override { return port_; }
  const Options& options() const override { return options_; }

  // --- The network's side, under its lock.
  bool acceptsLocked() const { return state_ == State::setup || state_ == State::ready; }
  void addLocked(std::shared_ptr<SimTcpConnection> connection) {
    if (started_) {
      handOverLocked(std::move(connection));
    } else {
      backlog_.push_back(std::move(connection));
    }
  }
  void failLocked(NetError error) {
    if (!acceptsLocked()) return;
    unregisterLocked();
    setStateLocked(State::failed, error);
  }

 private:
  void unregisterLocked() {
    auto found = core_->listeners.find(PortKey{address_, port_});
    if (found != core_->listeners.end() && (found->second.expired() || core_->keepLocked(found->second.lock()).get() == this)) core_->listeners.erase(found);
  }
  void setStateLocked(State state, std::optional<NetError> error) {
    state_ = state;
    if (!started_) return;
    mailbox_->push([weak = weak_from_this(), state, error] {
      auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<const StateHandler> handler;
      {
        CoreLock lock(*self->core_);
        handler = self->stateHandler_;
      }
      if (handler && *handler) (*handler)(state, error);
    });
  }
  void handOverLocked(std::shared_ptr<SimTcpConnection> connection) {
    mailbox_->push([weak = weak_from_this(), connection = std::move(connection)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<const ConnectionHandler> handler;
      {
        CoreLock lock(*self->core_);
        handler = self->connectionHandler_;
      }
      if (handler && *handler) (*handler)(std::move(connection));
    });
  }

  const std::shared_ptr<Core> core_;
  const std::string address_;
  const Options options_;
  const std::uint16_t port_;
  std::shared_ptr<EventMailbox> mailbox_ = std::make_shared<EventMailbox>();
  State state_ = State::setup;
  bool started_ = false;
  std::shared_ptr<const StateHandler> stateHandler_;
  std::shared_ptr<const ConnectionHandler> connectionHandler_;
  std::vector<std::shared_ptr<SimTcpConnection>> backlog_;
};

void SimTcpConnection::acceptAt(const std::shared_ptr<SimTcpListener>& listener) {
  const std::string address = Core::resolve(target_->host, address_);
  auto accepted = std::make_shared<SimTcpConnection>(core_, address, listener->options().parameters);
  {
    CoreLock lock(*core_);
    if (state_ != State::preparing || !listener->acceptsLocked()) {
      if (state_ == State::preparing) failLocked(NetError::of(std::errc::connection_refused));
      return;
    }
    const NetEndpoint serverEnd{address, listener->port()};
    accepted->setAcceptedLocked(serverEnd, *local_, shared_from_this());
    peer_ = accepted;
    remote_ = serverEnd;
    core_->connections.push_back(weak_from_this());
    core_->connections.push_back(accepted);
    listener->addLocked(accepted);
    core_->later(core_->options.latency, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      CoreLock inner(*self->core_);
      if (self->state_ != State::preparing) return;
      auto peer = self->core_->keepLocked(self->peer_.lock());
      if (!peer || peer->state_ == State::cancelled || peer->state_ == State::failed) {
        self->failLocked(NetError::of(std::errc::connection_reset));
        return;
      }
      self->setStateLocked(State::ready, std::nullopt);
      self->admitWaitingLocked();
      self->satisfyReceivesLocked();
    });
  }
}

// ---------------------------------------------------------------------------------------
// UDP

class SimUdpSocket final : public UdpConnection, public std::enable_shared_from_this<SimUdpSocket> {
 public:
  SimUdpSocket(std::shared_ptr<Core> core, NetEndpoint local, std::optional<NetEndpoint> remote,
               UdpParameters parameters)
      : core_(std::move(core)), local_(std::move(local)), remote_(std::move(remote)), parameters_(std::move(parameters)) {}
  ~SimUdpSocket() override { cancel(); }

  void setStateHandler(StateHandler handler) override {
    auto stored = share(std::move(handler));
    CoreLock lock(*core_);
    if (state_ == State::cancelled) return;
    std::swap(stateHandler_, stored);
  }
  void setPathHandler(PathHandler handler) override {
    auto stored = share(std::move(handler));
    CoreLock lock(*core_);
    if (state_ == State::cancelled) return;
    std::swap(pathHandler_, stored);
  }
  void start(Executor& executor) override {
    std::deque<Outgoing> early;
    {
      CoreLock lock(*core_);
      if (started_ || state_ != State::setup) return;
      started_ = true;
      mailbox_->open(executor.weak());
      state_ = State::ready;
      pushStateLocked(State::ready);
      pushPathLocked();
      satisfyReceivesLocked();
      early.swap(early_);
    }
    for (auto& outgoing : early) transmit(std::move(outgoing));
  }

  void send(ByteBuffer datagram, SendCompletion completion) override {
    if (!remote_) {
      CoreLock lock(*core_);
      pushCompletionLocked(std::move(completion), NetError::of(std::errc::destination_address_required));
      return;
    }
    sendTo(*remote_, std::move(datagram), std::move(completion));
  }

  void sendTo(const NetEndpoint& destination, ByteBuffer datagram, SendCompletion completion) override {
    Outgoing outgoing{destination, std::move(datagram), std::move(completion)};
    {
      CoreLock lock(*core_);
      if (state_ == State::cancelled) return;
      if (!started_) {
        early_.push_back(std::move(outgoing));
        return;
      }
    }
    transmit(std::move(outgoing));
  }

  void sendParts(ByteBuffer head, ByteBuffer tail, SendCompletion completion) override {
    Bytes joined(head.begin(), head.end());
    joined.insert(joined.end(), tail.begin(), tail.end());
    send(ByteBuffer(std::move(joined)), std::move(completion));
  }

  void receive(ReceiveHandler handler) override {
    CoreLock lock(*core_);
    if (state_ == State::cancelled) return;
    receives_.push_back(std::move(handler));
    satisfyReceivesLocked();
  }

  void cancel() override {
    std::vector<Closure> trash;
    std::deque<ReceiveHandler> receives;
    std::deque<Outgoing> early;
    std::shared_ptr<const StateHandler> state;
    std::shared_ptr<const PathHandler> path;
    {
      CoreLock lock(*core_);
      if (state_ == State::cancelled) return;
      state_ = State::cancelled;
      auto found = core_->udpSockets.find(PortKey{local_.host, local_.port});
      if (found != core_->udpSockets.end() && (found->second.expired() || core_->keepLocked(found->second.lock()).get() == this)) core_->udpSockets.erase(found);
      trash = mailbox_->close();
      receives.swap(receives_);
      early.swap(early_);
      state.swap(stateHandler_);
      path.swap(pathHandler_);
      queue_.clear();
    }
  }

  State state() const override {
    CoreLock lock(*core_);
    return state_;
  }
  PathUpdate path() const override {
    CoreLock lock(*core_);
    return path_;
  }
  std::optional<NetEndpoint> remoteEndpoint() const override { return remote_; }
  NetEndpoint localEndpoint() const override { return local_; }
  const UdpParameters& parameters() const override { return parameters_; }
  int grantedSendBufferBytes() const override { return 2 * parameters_.sendBufferBytes.value_or(106'496); }
  int grantedReceiveBufferBytes() const override { return 2 * parameters_.receiveBufferBytes.value_or(106'496); }

  // --- The network's side, under its lock.
  void deliverLocked(ByteBuffer datagram, const NetEndpoint& from) {
    if (remote_ && from != *remote_) return;  // a connected socket hears only its peer
    if (refused_ && remote_) {
      refused_ = false;
      setPathLocked(PathUpdate{});
    }
    if (queue_.size() >= core_->options.receiveQueueDatagrams) {
      ++core_->lost;
      return;
    }
    queue_.emplace_back(std::move(datagram), from);
    satisfyReceivesLocked();
  }
  // The far port is closed: Linux reports it to a connected socket only.
  void refusedLocked(const NetEndpoint& to) {
    if (!remote_ || to != *remote_ || state_ != State::ready) return;
    refused_ = true;
    setPathLocked(PathUpdate{PathStatus::unusable, PathProblem::other, NetError::of(std::errc::connection_refused)});
  }

 private:
  struct Outgoing {
    NetEndpoint to;
    ByteBuffer datagram;
    SendCompletion done;
  };

  void transmit(Outgoing outgoing) {
    SimNetwork::DatagramFilter filter;
    {
      CoreLock lock(*core_);
      filter = core_->datagramFilter;
    }
    const bool passes =
        !filter || filter(SimNetwork::Datagram{local_, outgoing.to, outgoing.datagram.size()});
    CoreLock lock(*core_);
    if (state_ != State::ready) return;
    if (outgoing.datagram.size() > core_->options.maxDatagramBytes) {
      pushCompletionLocked(std::move(outgoing.done), NetError::of(std::errc::message_size));
      return;
    }
    const std::string address = Core::resolve(outgoing.to.host, local_.host);
    if (!core_->reachableLocked(local_.host, address)) {
      ++core_->lost;
      const NetError error = NetError::of(std::errc::host_unreachable);
      setPathLocked(PathUpdate{PathStatus::unusable, PathProblem::notAvailable, error});
      pushCompletionLocked(std::move(outgoing.done), error);
      return;
    }
    if (path_.status == PathStatus::unusable && !refused_) setPathLocked(PathUpdate{});
    pushCompletionLocked(std::move(outgoing.done), std::nullopt);
    if (!passes) {
      ++core_->lost;
      return;
    }
    const NetEndpoint to{address, outgoing.to.port};
    core_->later(core_->options.latency,
                 [core = core_, weak = weak_from_this(), from = local_, to, datagram = std::move(outgoing.datagram)] {
                   std::shared_ptr<SimUdpSocket> receiver;
                   std::shared_ptr<SimUdpSocket> sender;
                   {
                     CoreLock lock(*core);
                     auto found = core->udpSockets.find(PortKey{to.host, to.port});
                     if (found != core->udpSockets.end()) receiver = core->keepLocked(found->second.lock());
                     if (receiver && receiver->state_ != State::cancelled) {
                       receiver->deliverLocked(datagram, from);
                     } else {
                       ++core->lost;
                       sender = core->keepLocked(weak.lock());
                       if (sender) {
                         core->later(core->options.latency, [weak, to] {
                           auto self = weak.lock();
                           if (!self) return;
                           CoreLock inner(*self->core_);
                           self->refusedLocked(to);
                         });
                       }
                     }
                   }
                 });
  }

  void setPathLocked(PathUpdate update) {
    if (update == path_) return;
    path_ = update;
    pushPathLocked();
  }
  void pushPathLocked() {
    if (!started_) return;
    mailbox_->push([weak = weak_from_this(), update = path_] {
      auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<const PathHandler> handler;
      {
        CoreLock lock(*self->core_);
        handler = self->pathHandler_;
      }
      if (handler && *handler) (*handler)(update);
    });
  }
  void pushStateLocked(State state) {
    mailbox_->push([weak = weak_from_this(), state] {
      auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<const StateHandler> handler;
      {
        CoreLock lock(*self->core_);
        handler = self->stateHandler_;
      }
      if (handler && *handler) (*handler)(state, std::nullopt);
    });
  }
  void pushCompletionLocked(SendCompletion done, std::optional<NetError> error) {
    if (!done || state_ == State::cancelled) return;
    mailbox_->push([done = std::move(done), error]() mutable { done(error); });
  }
  void satisfyReceivesLocked() {
    if (!started_) return;
    while (!receives_.empty() && !queue_.empty()) {
      auto [datagram, from] = std::move(queue_.front());
      queue_.pop_front();
      mailbox_->push([handler = std::move(receives_.front()), datagram = std::move(datagram), from]() mutable {
        handler(std::move(datagram), from, std::nullopt);
      });
      receives_.pop_front();
    }
  }

  const std::shared_ptr<Core> core_;
  const NetEndpoint local_;
  const std::optional<NetEndpoint> remote_;
  const UdpParameters parameters_;
  std::shared_ptr<EventMailbox> mailbox_ = std::make_shared<EventMailbox>();
  // Under the core's lock.
  State state_ = State::setup;
  bool started_ = false;
  PathUpdate path_;
  bool refused_ = false;
  std::shared_ptr<const StateHandler> stateHandler_;
  std::shared_ptr<const PathHandler> pathHandler_;
  std::deque<Outgoing> early_;
  std::deque<std::pair<ByteBuffer, NetEndpoint>> queue_;
  std::deque<ReceiveHandler> receives_;
};

// ---------------------------------------------------------------------------------------
// A host's factory.

class SimHost final : public SocketFactory {
 public:
  SimHost(Core& core, std::string address) : core_(core), address_(std::move(address)) {}

  std::shared_ptr<TcpConnection> dial(NetEndpoint remote, TcpParameters parameters) override {
    auto connection = std::make_shared<SimTcpConnection>(core_.shared_from_this(), address_, std::move(parameters));
    CoreLock lock(core_);
    const auto port = core_.freePortLocked(address_, true).value_or(0);
    core_.tcpPorts.insert(PortKey{address_, port});
    connection->setDialLocked(std::move(remote), port);
    return connection;
  }

  std::expected<std::shared_ptr<TcpListener>, NetError> listen(TcpListener::Options options) override {
    SimNetwork::ListenFault fault;
    {
      CoreLock lock(core_);
      fault = core_.listenFault;
    }
    if (fault) {
      if (auto error = fault(address_, options)) return std::unexpected(*error);
    }
    if (!binds(options.host)) return std::unexpected(NetError::of(std::errc::address_not_available));
    CoreLock lock(core_);
    std::uint16_t port = options.port;
    if (port == 0) {
      auto free = core_.freePortLocked(address_, true);
      if (!free) return std::unexpected(NetError::of(std::errc::address_in_use));
      port = *free;
    } else if (core_.listeners.contains(PortKey{address_, port})) {
      return std::unexpected(NetError::of(std::errc::address_in_use));
    }
    auto listener = std::make_shared<SimTcpListener>(core_.shared_from_this(), address_, std::move(options), port);
    core_.listeners[PortKey{address_, port}] = listener;
    return listener;
  }

  std::expected<std::shared_ptr<UdpConnection>, NetError> udpConnect(const NetEndpoint& remote,
                                                                     UdpParameters parameters) override {
    NetEndpoint resolved{Core::resolve(remote.host, address_), remote.port};
    if (remote.port == 0) return std::unexpected(NetError::of(std::errc::invalid_argument));
    return makeUdp(0, std::move(resolved), std::move(parameters));
  }

  std::expected<std::shared_ptr<UdpConnection>, NetError> udpBind(const NetEndpoint& local,
                                                                  UdpParameters parameters) override {
    if (!binds(local.host)) return std::unexpected(NetError::of(std::errc::address_not_available));
    return makeUdp(local.port, std::nullopt, std::move(parameters));
  }

 private:
  bool binds(const std::string& host) const { return isWildcard(host) || isLoopbackName(host) || host == address_; }

  std::expected<std::shared_ptr<UdpConnection>, NetError> makeUdp(std::uint16_t port, std::optional<NetEndpoint> remote,
                                                                  UdpParameters parameters) {
    CoreLock lock(core_);
    if (port == 0) {
      auto free = core_.freePortLocked(address_, false);
      if (!free) return std::unexpected(NetError::of(std::errc::address_in_use));
      port = *free;
    } else if (auto found = core_.udpSockets.find(PortKey{address_, port});
               found != core_.udpSockets.end() && !found->second.expired()) {
      return std::unexpected(NetError::of(std::errc::address_in_use));
    }
    auto socket = std::make_shared<SimUdpSocket>(core_.shared_from_this(), NetEndpoint{address_, port},
                                                 std::move(remote), std::move(parameters));
    core_.udpSockets[PortKey{address_, port}] = socket;
    return socket;
  }

  Core& core_;
  const std::string address_;
};

}  // namespace

SimNetwork::SimNetwork(ManualScheduler& scheduler, Options options)
    : core_(std::make_shared<Core>(scheduler, options)) {}

SimNetwork::SimNetwork(ManualScheduler& scheduler) : SimNetwork(scheduler, Options{}) {}

SimNetwork::~SimNetwork() = default;

SocketFactory& SimNetwork::host(const std::string& address) {
  CoreLock lock(*core_);
  auto& slot = core_->hosts[address];
  if (!slot) slot = std::make_unique<SimHost>(*core_, address);
  return *slot;
}

void SimNetwork::setUnreachable(const std::string& address, bool unreachable) {
  CoreLock lock(*core_);
  if (unreachable) {
    core_->unreachable.insert(address);
  } else {
    core_->unreachable.erase(address);
  }
}

void SimNetwork::resetConnections(const std::string& address) {
  std::vector<std::shared_ptr<SimTcpConnection>> held;
  {
    CoreLock lock(*core_);
    std::erase_if(core_->connections, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : core_->connections) {
      if (auto connection = core_->keepLocked(weak.lock()); connection && connection->involves(address)) {
        connection->failLocked(NetError::of(std::errc::connection_reset));
        held.push_back(core_->keepLocked(std::move(connection)));
      }
    }
  }
}

void SimNetwork::failListeners(const std::string& address, NetError error) {
  std::vector<std::shared_ptr<SimTcpListener>> held;
  {
    CoreLock lock(*core_);
    for (const auto& [key, weak] : core_->listeners) {
      if (key.first != address) continue;
      if (auto listener = weak.lock()) held.push_back(core_->keepLocked(std::move(listener)));
    }
    for (const auto& listener : held) listener->failLocked(error);
  }
}

void SimNetwork::setListenFault(ListenFault fault) {
  CoreLock lock(*core_);
  core_->listenFault = std::move(fault);
}

void SimNetwork::setDatagramFilter(DatagramFilter filter) {
  CoreLock lock(*core_);
  core_->datagramFilter = std::move(filter);
}

std::size_t SimNetwork::lostDatagrams() const {
  CoreLock lock(*core_);
  return core_->lost;
}

}  // namespace tavrel
