// File lanes: one-time grants, the second listener, the hello of an unproven connection and
// the lanes themselves. Sends over the lane are in host_network_service_file_sends.cpp.
#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/crypto/crypto_error.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/lan_file_lane_framing.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/tavrel_network_parameters.h"
#include "host/transport/host_network_service.h"

namespace tavrel {
namespace {

// A hello frame's 4-byte length and its body: what one unproven read may take.
constexpr std::size_t kHelloReadBytes = TCPMessageFramer::lengthPrefixBytes + TavrelConstants::fileLaneHelloMaxBytes;
constexpr std::size_t kLaneReadBytes = static_cast<std::size_t>(TavrelConstants::fileLaneUnacknowledgedBytesCap);

std::string describe(const std::optional<NetError>& error) {
  return error ? error->description() : std::string("unknown error");
}

}  // namespace

// One accepted connection until its hello settles. Its handlers hold only this (never the
// connection strongly); the hello timer owns the connection meanwhile.
struct HostNetworkService::FileLaneHello {
  std::weak_ptr<TcpConnection> connection;
  std::shared_ptr<TCPMessageFramer> framer;
  std::shared_ptr<FileLaneHelloWait> wait;

  // Acts only for the first settler: whoever came first has already dealt with the connection.
  void refuse(const std::string& reason) const {
    if (!wait->settle()) return;
    TavrelLogSink::emit("TavrelMac: filelane refused a connection — %@", reason);
    if (auto alive = connection.lock()) alive->cancel();
  }
};

std::unique_ptr<SerialExecutor> HostNetworkService::makeOwnQueue(QueueFactory* queues, std::string label) {
  // Without a factory the constructor stops the process with its own message.
  return queues ? queues->makeQueue(std::move(label)) : nullptr;
}

// --- Grants.

FirstAnswer<std::optional<HostNetworkService::FileLaneTicket>> HostNetworkService::grantFileLane(HostClientID client) {
  // A dropped producer answers none: that covers a service that is gone before the work runs.
  FirstAnswer<std::optional<FileLaneTicket>> answer(std::nullopt);
  onQueue([client, reply = answer.producer()](HostNetworkService& self) mutable {
    self.beginFileLaneGrant(client, std::move(reply));
  });
  return answer;
}

void HostNetworkService::beginFileLaneGrant(HostClientID client,
                                            FirstAnswer<std::optional<FileLaneTicket>>::Producer reply) {
  requireOn(*queue_);
  PeerSession* record = peer(client);
  if (!record || record->channel.phase() != LANControlChannel::Phase::armed) {
    reply.settle(std::nullopt);
    return;
  }
  std::weak_ptr<TcpConnection> control = record->control;
  std::shared_ptr<LANSessionCrypto> crypto = record->channel.keys();
  withFileLaneListener([weak = weak_from_this(), client, control = std::move(control), crypto = std::move(crypto),
                        reply = std::move(reply)](std::optional<std::uint16_t> port) mutable {
    auto self = weak.lock();
    if (!self || !port) {
      reply.settle(std::nullopt);
      return;
    }
    // The listener may have taken a while: the session must be the one that asked.
    PeerSession* current = self->peer(client);
    if (!current || current->control != control.lock() || current->channel.phase() != LANControlChannel::Phase::armed ||
        current->channel.keys() != crypto) {
      reply.settle(std::nullopt);
      return;
    }
    self->pruneExpiredFileLaneGrants();
    std::erase_if(self->fileLaneGrants_, [&](const auto& entry) { return entry.second.id == client; });
    auto token = LANFileLaneFraming::makeToken();
    if (!token) {
      TavrelLogSink::emit("TavrelMac:client=%@ filelane no token — %@", client.shortID(), crypto::describe(token.error()));
      reply.settle(std::nullopt);
      return;
    }
    FileLaneTicket ticket{*port, {}};
    std::copy(token->view().begin(), token->view().end(), ticket.token.begin());
    self->fileLaneGrants_[ticket.token] =
        FileLaneGrant{client, std::move(control), std::move(crypto), self->now() + TavrelConstants::fileLaneGrantLifetime};
    TavrelLogSink::emit("TavrelMac:client=%@ filelane granted port=%u", client.shortID(), *port);
    reply.settle(ticket);
  });
}

void HostNetworkService::pruneExpiredFileLaneGrants() {
  const double t = now();
  std::erase_if(fileLaneGrants_, [t](const auto& entry) { return entry.second.expires <= t; });
}

void HostNetworkService::failFileLane(HostClientID client, const std::string& reason) {
  requireOn(*queue_);
  // Grants first, so that a dial-in racing with this finds nothing to be admitted with.
  std::erase_if(fileLaneGrants_, [&](const auto& entry) { return entry.second.id == client; });
  auto found = fileLanes_.find(client);
  if (found != fileLanes_.end()) closeFileLane(found->second, reason);
}

void HostNetworkService::stopFileLanes() {
  requireOn(*queue_);
  if (fileLaneListener_) fileLaneListener_->cancel();
  fileLaneListener_.reset();
  flushFileLaneListenerWaiters(std::nullopt);
  fileLaneGrants_.clear();
  // Each lane unpublishes itself through its closing; iterate over a copy meanwhile.
  const auto lanes = fileLanes_;
  for (const auto& [id, lane] : lanes) closeFileLane(lane, "hosting stopped");
}

// --- The listener, made on the first grant and shared by every client.

void HostNetworkService::withFileLaneListener(FileLanePortWaiter waiter) {
  requireOn(*queue_);
  if (fileLaneListener_ && fileLaneListener_->state() == TcpListener::State::ready && fileLaneListener_->port() != 0) {
    waiter(fileLaneListener_->port());
    return;
  }
  fileLaneListenerWaiters_.push_back(std::move(waiter));
  if (fileLaneListener_) return;  // starting: its ready state answers every waiter
  TcpListener::Options options;
  options.host = env_.listenHost;
  options.port = 0;
  options.parameters = tcpParameters(TavrelNetworkParameters::fileLane(false));
  auto made = env_.sockets->listen(std::move(options));
  if (!made) {
    TavrelLogSink::emit("TavrelMac: filelane listener could not be made — %@", made.error().description());
    flushFileLaneListenerWaiters(std::nullopt);
    return;
  }
  std::shared_ptr<TcpListener> listener = std::move(*made);
  const TcpListener* raw = listener.get();
  listener->setStateHandler([weak = weak_from_this(), raw](TcpListener::State state,
                                                           const std::optional<NetError>& error) {
    if (auto self = weak.lock()) self->fileLaneListenerStateChanged(raw, state, error);
  });
  listener->setNewConnectionHandler([weak = weak_from_this()](std::shared_ptr<TcpConnection> connection) {
    if (auto self = weak.lock()) self->acceptFileLaneConnection(std::move(connection));
  });
  fileLaneListener_ = listener;
  listener->start(*queue_);
}

void HostNetworkService::flushFileLaneListenerWaiters(std::optional<std::uint16_t> port) {
  // A waiter may ask for the listener again; it then joins a fresh list.
  auto waiters = std::exchange(fileLaneListenerWaiters_, {});
  for (auto& waiter : waiters) waiter(port);
}

void HostNetworkService::fileLaneListenerStateChanged(const TcpListener* listener, TcpListener::State state,
                                                      const std::optional<NetError>& error) {
  if (listener != fileLaneListener_.get()) return;
  switch (state) {
    case TcpListener::State::failed:
      TavrelLogSink::emit("TavrelMac: filelane listener failed — %@", describe(error));
      fileLaneListener_->cancel();
      fileLaneListener_.reset();
      flushFileLaneListenerWaiters(std::nullopt);
      break;
    case TcpListener::State::ready: {
      const std::uint16_t port = fileLaneListener_->port();
      TavrelLogSink::emit("TavrelMac: filelane listener ready port=%u", port);
      flushFileLaneListenerWaiters(port != 0 ? std::optional<std::uint16_t>(port) : std::nullopt);
      break;
    }
    case TcpListener::State::setup:
    case TcpListener::State::waiting:
    case TcpListener::State::cancelled:
      break;
  }
}

// --- Unproven connections.

void HostNetworkService::acceptFileLaneConnection(std::shared_ptr<TcpConnection> connection) {
  requireOn(*queue_);
  if (unprovenFileLanes_ >= TavrelConstants::fileLaneMaxPendingConnections) {
    TavrelLogSink::emit("TavrelMac: filelane refused a connection — %d already unproven", unprovenFileLanes_);
    connection->cancel();
    return;
  }
  ++unprovenFileLanes_;
  auto wait = std::make_shared<FileLaneHelloWait>([network = queue_->weak(), weak = weak_from_this()] {
    network.post([weak] {
      if (auto self = weak.lock()) --self->unprovenFileLanes_;
    });
  });
  auto hello = std::make_shared<FileLaneHello>(
      FileLaneHello{connection, std::make_shared<TCPMessageFramer>(TavrelConstants::fileLaneHelloMaxBytes), wait});
  connection->setStateHandler([wait](TcpConnection::State state, const std::optional<NetError>&) {
    if (state == TcpConnection::State::failed || state == TcpConnection::State::cancelled) wait->settle();
  });
  connection->start(*fileLaneQueue_);
  // The timer owns the connection until then; after admission the lane owns it too.
  fileLaneQueue_->postAfter(TavrelConstants::fileLaneHelloTimeout, [connection, wait] {
    if (!wait->settle()) return;
    TavrelLogSink::emit("TavrelMac: filelane closed a connection that sent no hello in %.0f s",
                        TavrelConstants::fileLaneHelloTimeout);
    connection->cancel();
  });
  readFileLaneHello(hello);
}

void HostNetworkService::readFileLaneHello(const std::shared_ptr<FileLaneHello>& hello) {
  auto connection = hello->connection.lock();
  if (!connection) return;
  connection->receive(1, kHelloReadBytes,
                      [weak = weak_from_this(), hello](ByteBuffer bytes, bool isComplete,
                                                       const std::optional<NetError>& error) {
                        if (auto self = weak.lock()) self->receiveFileLaneHello(hello, bytes, isComplete, error);
                      });
}

void HostNetworkService::receiveFileLaneHello(const std::shared_ptr<FileLaneHello>& hello, const ByteBuffer& bytes,
                                              bool isComplete, const std::optional<NetError>& error) {
  if (!bytes.empty()) {
    auto frames = hello->framer->append(bytes);
    if (!frames) {
      hello->refuse("its first frame is larger than a hello");
      return;
    }
    if (frames->size() == 1) {
      const ByteBuffer& frame = frames->front();
      const auto claimed = LANFileLaneFraming::claimedToken(frame.view());
      if (!claimed) {
        hello->refuse("its first frame is not a hello");
        return;
      }
      FileLaneToken token{};
      std::copy_n(claimed->begin(), token.size(), token.begin());
      onQueue([hello, frame, token](HostNetworkService& self) { self.admitFileLane(hello, frame, token); });
      return;
    }
    if (frames->size() > 1) {
      hello->refuse("it sent more than a hello");
      return;
    }
  }
  if (!error && !isComplete) {
    readFileLaneHello(hello);
    return;
  }
  hello->refuse("it closed before a hello");
}

void HostNetworkService::admitFileLane(const std::shared_ptr<FileLaneHello>& hello, const ByteBuffer& frame,
                                       const FileLaneToken& token) {
  requireOn(*queue_);
  pruneExpiredFileLaneGrants();
  auto found = fileLaneGrants_.find(token);
  if (found == fileLaneGrants_.end()) {
    hello->refuse("its token is unknown, spent or expired");
    return;
  }
  // Spent from here on, whatever follows: a token opens at most one attempt.
  const FileLaneGrant grant = std::move(found->second);
  fileLaneGrants_.erase(found);
  PeerSession* record = peer(grant.id);
  if (!record || record->control != grant.peerControl.lock() ||
      record->channel.phase() != LANControlChannel::Phase::armed || record->channel.keys() != grant.crypto) {
    hello->refuse("the session it was granted to has gone");
    return;
  }
  auto laneCrypto = grant.crypto->makeFileLaneCrypto(token);
  if (!laneCrypto) {
    hello->refuse("its hello did not verify (" + std::string(LANFileLaneCrypto::describe(laneCrypto.error())) + ")");
    return;
  }
  if (auto verified = LANFileLaneFraming::verifyHello(frame.view(), token, **laneCrypto); !verified) {
    hello->refuse("its hello did not verify (" + verified.error().description() + ")");
    return;
  }
  if (!hello->wait->settle()) return;  // the timer or a failure came first
  auto connection = hello->connection.lock();
  if (!connection) return;
  hello->framer->setMaxFrameBytes(TavrelConstants::fileLaneMaxFrameBytes);
  auto lane = std::make_shared<FileLane>(grant.id, std::move(connection), std::move(*laneCrypto), hello->framer);
  // Queued before the lane is published, so on the serial lane queue the accept is sealed
  // and sent before any lane send can find the lane.
  fileLaneQueue_->post([weak = weak_from_this(), lane, token] {
    if (auto self = weak.lock()) self->startFileLane(lane, token);
  });
  if (auto previous = fileLanes_.find(grant.id); previous != fileLanes_.end()) {
    closeFileLane(previous->second, "replaced by a newer lane");
  }
  fileLanes_[grant.id] = lane;
  publishFileLanes();
  TavrelLogSink::emit("TavrelMac:client=%@ filelane up", grant.id.shortID());
}

// --- Admitted lanes.

void HostNetworkService::startFileLane(const std::shared_ptr<FileLane>& lane, const FileLaneToken& token) {
  requireOn(*fileLaneQueue_);
  if (isFileLaneClosed(*lane)) return;
  std::weak_ptr<FileLane> weakLane = lane;
  lane->connection->setStateHandler([weak = weak_from_this(), weakLane](TcpConnection::State state,
                                                                        const std::optional<NetError>& error) {
    auto self = weak.lock();
    auto lane = weakLane.lock();
    if (!self || !lane) return;
    if (state == TcpConnection::State::failed) self->closeFileLane(lane, "connection failed: " + describe(error));
    if (state == TcpConnection::State::cancelled) self->closeFileLane(lane, "connection cancelled");
  });
  auto accept = LANFileLaneFraming::acceptBody(token, *lane->crypto);
  if (!accept) {
    closeFileLane(lane, "accept not sealed: " + accept.error().description());
    return;
  }
  lane->connection->send(ByteBuffer(TavrelBinaryCodec::encodeWithLengthPrefix(*accept)),
                         [weak = weak_from_this(), weakLane](const std::optional<NetError>& error) {
                           auto self = weak.lock();
                           auto lane = weakLane.lock();
                           if (error && self && lane) self->closeFileLane(lane, "accept not sent: " + describe(error));
                         });
  readOnFileLane(lane);
}

void HostNetworkService::readOnFileLane(const std::shared_ptr<FileLane>& lane) {
  lane->connection->receive(
      1, kLaneReadBytes,
      [weak = weak_from_this(), weakLane = std::weak_ptr<FileLane>(lane)](
          ByteBuffer bytes, bool isComplete, const std::optional<NetError>& error) {
        auto self = weak.lock();
        auto lane = weakLane.lock();
        if (self && lane) self->receiveOnFileLane(lane, bytes, isComplete, error);
      });
}

void HostNetworkService::receiveOnFileLane(const std::shared_ptr<FileLane>& lane, const ByteBuffer& bytes,
                                           bool isComplete, const std::optional<NetError>& error) {
  requireOn(*fileLaneQueue_);
  if (isFileLaneClosed(*lane)) return;
  // The next read is asked for before this one's frames are opened: the socket reads on
  // while they are, and its answer waits on this queue behind them. Closing the lane cancels it.
  const bool readOn = !error && !isComplete;
  if (readOn) readOnFileLane(lane);
  if (!bytes.empty()) {
    auto frames = lane->framer->append(bytes);
    if (!frames) {
      closeFileLane(lane, "protocol error: " + frames.error().description());
      return;
    }
    for (const ByteBuffer& frame : *frames) {
      auto message = LANFileLaneFraming::message(frame.view(), *lane->crypto, LANFileLaneCrypto::Direction::clientToHost);
      if (!message) {
        closeFileLane(lane, "protocol error: " + message.error().description());
        return;
      }
      if (const auto* chunk = message->getIf<msg::FileChunk>()) {
        lane->openIncoming.insert(chunk->transferID);
      } else if (const auto* end = message->getIf<msg::FileEnd>()) {
        lane->openIncoming.erase(end->transferID);
      }
      if (callbacks_.onMessage) callbacks_.onMessage(lane->id, *message, false);
      // The receiver may have closed the lane in its callback.
      if (isFileLaneClosed(*lane)) return;
    }
  }
  if (error) {
    closeFileLane(lane, "receive error: " + error->description());
  } else if (isComplete) {
    closeFileLane(lane, "the device closed it");
  }
}

bool HostNetworkService::isFileLaneClosed(const FileLane& lane) const {
  std::lock_guard lock(fileLaneLock_);
  return lane.isClosed;
}

std::shared_ptr<FileLane> HostNetworkService::fileLane(HostClientID client) const {
  std::lock_guard lock(fileLaneLock_);
  auto found = publishedFileLanes_.find(client);
  if (found == publishedFileLanes_.end() || found->second->isClosed) return nullptr;
  return found->second;
}

void HostNetworkService::publishFileLanes() {
  requireOn(*queue_);
  auto copy = fileLanes_;
  std::lock_guard lock(fileLaneLock_);
  publishedFileLanes_.swap(copy);
  // The old map goes after the lock is released.
}

void HostNetworkService::closeFileLane(const std::shared_ptr<FileLane>& lane, const std::string& reason) {
  if (!lane) return;
  {
    std::lock_guard lock(fileLaneLock_);
    if (lane->isClosed) return;
    lane->isClosed = true;
  }
  lane->connection->cancel();
  onQueue([lane](HostNetworkService& self) {
    auto found = self.fileLanes_.find(lane->id);
    if (found == self.fileLanes_.end() || found->second != lane) return;  // a newer lane stays
    self.fileLanes_.erase(found);
    self.publishFileLanes();
  });
  fileLaneQueue_->post([weak = weak_from_this(), lane, reason] {
    std::vector<Uuid> open(lane->openIncoming.begin(), lane->openIncoming.end());
    lane->openIncoming.clear();
    TavrelLogSink::emit("TavrelMac:client=%@ filelane closed — %@ (open transfers %d)", lane->id.shortID(), reason,
                        open.size());
    auto self = weak.lock();
    if (self && self->callbacks_.onFileLaneClosed) self->callbacks_.onFileLaneClosed(lane->id, open, reason);
  });
}

}  // namespace tavrel
