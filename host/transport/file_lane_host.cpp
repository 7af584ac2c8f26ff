// File lanes: one-time grants, the lane listener, the hello of an unproven connection and the
// lanes themselves. Sends over a lane are in file_lane_host_sends.cpp.
#include "host/transport/file_lane_host.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/crypto/crypto_error.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/lan_file_lane_framing.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/tavrel_network_parameters.h"

namespace tavrel {
namespace {

// A hello frame's 4-byte length and its body: what one unproven read may take.
constexpr std::size_t kHelloReadBytes = TCPMessageFramer::lengthPrefixBytes + TavrelConstants::fileLaneHelloMaxBytes;
// What one lane read may take: the lane's window, four 64 KiB chunks. A busy lane's read then
// holds several chunks, and the lane queue wakes once for all of them; a larger frame is
// gathered over reads by the framer. Reads of the largest frame's size (1 MiB) were slower by
// a third: each filled a fresh megabyte of which a busy lane used a sixth.
constexpr std::size_t kLaneReadBytes = static_cast<std::size_t>(TavrelConstants::fileLaneUnacknowledgedBytesCap);
// Reads a lane keeps asked for: the socket's thread starts the next read as soon as one lands,
// instead of waiting until the lane queue has taken it and asked again.
constexpr int kLaneReadsAhead = 2;

std::string describe(const std::optional<NetError>& error) {
  return error ? error->description() : std::string("unknown error");
}

}  // namespace

// One accepted connection until its hello settles. Its handlers hold only this (never the
// connection strongly); the hello timer owns the connection meanwhile.
struct FileLaneHost::Hello {
  std::weak_ptr<TcpConnection> connection;
  std::shared_ptr<TCPMessageFramer> framer;
  std::shared_ptr<FileLaneHelloWait> wait;
  std::string address;  // the dialler's, empty when unknown
};

// Acts only for the first settler: whoever came first has already dealt with the connection.
void FileLaneHost::refuse(const Hello& hello, const std::string& reason) {
  requireOn(*queue_);
  if (!hello.wait->settle()) return;
  logRefusal("TavrelMac: filelane refused a connection — " + reason);
  if (auto alive = hello.connection.lock()) alive->cancel();
}

void FileLaneHost::logRefusal(const std::string& line) {
  const auto admission = refusalLines_.admit(now());
  if (admission.leftOut > 0) {
    TavrelLogSink::emit("TavrelMac: filelane %d more refusals not logged", admission.leftOut);
  }
  if (admission.log) TavrelLogSink::emit("%@", line);
}

std::shared_ptr<FileLaneHost> FileLaneHost::make(Environment environment) {
  return std::shared_ptr<FileLaneHost>(new FileLaneHost(std::move(environment)));
}

FileLaneHost::FileLaneHost(Environment environment) : env_(std::move(environment)) {
  TAVREL_CHECK(env_.queues && env_.sockets, "FileLaneHost needs queues and a socket factory");
  queue_ = env_.queues->makeQueue("quolm.tavrel.filelane");
}

FileLaneHost::~FileLaneHost() {
  if (listener_) listener_->cancel();
}

void FileLaneHost::setCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }

double FileLaneHost::now() const { return queue_->clock().monotonicNow(); }

// --- Grants.

void FileLaneHost::grant(FileLaneGrant grant, FirstAnswer<std::optional<Ticket>>::Producer reply) {
  // A dropped producer answers none: that covers a host that is gone before the work runs.
  onQueue([grant = std::move(grant), reply = std::move(reply)](FileLaneHost& self) mutable {
    self.beginGrant(std::move(grant), std::move(reply));
  });
}

void FileLaneHost::beginGrant(FileLaneGrant grant, FirstAnswer<std::optional<Ticket>>::Producer reply) {
  requireOn(*queue_);
  withListener([weak = weak_from_this(), grant = std::move(grant),
                reply = std::move(reply)](std::optional<std::uint16_t> port) mutable {
    auto self = weak.lock();
    if (!self || !port) {
      reply.settle(std::nullopt);
      return;
    }
    // The listener may have taken a while: the session must be the one that asked.
    if (!self->env_.isSessionCurrent || !self->env_.isSessionCurrent(grant)) {
      reply.settle(std::nullopt);
      return;
    }
    const HostClientID client = grant.id;
    self->pruneExpiredGrants();
    std::erase_if(self->grants_, [&](const auto& entry) { return entry.second.id == client; });
    auto token = LANFileLaneFraming::makeToken();
    if (!token) {
      TavrelLogSink::emit("TavrelMac:client=%@ filelane no token — %@", client.shortID(), crypto::describe(token.error()));
      reply.settle(std::nullopt);
      return;
    }
    Ticket ticket{*port, {}};
    std::copy(token->view().begin(), token->view().end(), ticket.token.begin());
    grant.expires = self->now() + TavrelConstants::fileLaneGrantLifetime;
    self->grants_[ticket.token] = std::move(grant);
    TavrelLogSink::emit("TavrelMac:client=%@ filelane granted port=%u", client.shortID(), *port);
    reply.settle(ticket);
  });
}

void FileLaneHost::pruneExpiredGrants() {
  const double t = now();
  std::erase_if(grants_, [t](const auto& entry) { return entry.second.expires <= t; });
}

void FileLaneHost::endClient(HostClientID client, const std::string& reason) {
  // Closed at once, so that no caller finds the lane after the session has changed.
  close(lane(client), reason);
  // Then, in order behind any admission already under way: the grants go (a dial-in racing
  // with this finds nothing to be admitted with) and a lane admitted meanwhile closes too.
  onQueue([client, reason](FileLaneHost& self) {
    std::erase_if(self.grants_, [&](const auto& entry) { return entry.second.id == client; });
    self.close(self.lane(client), reason);
  });
}

void FileLaneHost::stop() {
  std::map<HostClientID, std::shared_ptr<FileLane>> lanes;
  {
    std::lock_guard lock(lock_);
    lanes = lanes_;
  }
  for (const auto& [id, lane] : lanes) close(lane, "hosting stopped");
  onQueue([](FileLaneHost& self) { self.stopOnQueue(); });
}

void FileLaneHost::stopOnQueue() {
  requireOn(*queue_);
  if (listener_) listener_->cancel();
  listener_.reset();
  flushListenerWaiters(std::nullopt);
  grants_.clear();
  std::map<HostClientID, std::shared_ptr<FileLane>> lanes;
  {
    std::lock_guard lock(lock_);
    lanes = lanes_;
  }
  for (const auto& [id, lane] : lanes) close(lane, "hosting stopped");
}

// --- The listener, made on the first grant and shared by every client.

void FileLaneHost::withListener(PortWaiter waiter) {
  requireOn(*queue_);
  if (listener_ && listener_->state() == TcpListener::State::ready && listener_->port() != 0) {
    waiter(listener_->port());
    return;
  }
  listenerWaiters_.push_back(std::move(waiter));
  if (listener_) return;  // starting: its ready state answers every waiter
  TcpListener::Options options;
  options.host = env_.listenHost;
  options.port = 0;
  options.parameters = tcpParameters(TavrelNetworkParameters::fileLane(false));
  // The kernel holds at most the lane's window unsent; sends wait for its completions.
  options.parameters.notSentLowWaterBytes = static_cast<int>(TavrelConstants::fileLaneUnacknowledgedBytesCap);
  auto made = env_.sockets->listen(std::move(options));
  if (!made) {
    TavrelLogSink::emit("TavrelMac: filelane listener could not be made — %@", made.error().description());
    flushListenerWaiters(std::nullopt);
    return;
  }
  std::shared_ptr<TcpListener> listener = std::move(*made);
  const TcpListener* raw = listener.get();
  listener->setStateHandler([weak = weak_from_this(), raw](TcpListener::State state,
                                                           const std::optional<NetError>& error) {
    if (auto self = weak.lock()) self->listenerStateChanged(raw, state, error);
  });
  listener->setNewConnectionHandler([weak = weak_from_this()](std::shared_ptr<TcpConnection> connection) {
    if (auto self = weak.lock()) self->acceptConnection(std::move(connection));
  });
  listener_ = listener;
  listener->start(*queue_);
}

void FileLaneHost::flushListenerWaiters(std::optional<std::uint16_t> port) {
  // A waiter may ask for the listener again; it then joins a fresh list.
  auto waiters = std::exchange(listenerWaiters_, {});
  for (auto& waiter : waiters) waiter(port);
}

void FileLaneHost::listenerStateChanged(const TcpListener* listener, TcpListener::State state,
                                        const std::optional<NetError>& error) {
  if (listener != listener_.get()) return;
  switch (state) {
    case TcpListener::State::failed:
      TavrelLogSink::emit("TavrelMac: filelane listener failed — %@", describe(error));
      listener_->cancel();
      listener_.reset();
      flushListenerWaiters(std::nullopt);
      break;
    case TcpListener::State::ready: {
      const std::uint16_t port = listener_->port();
      TavrelLogSink::emit("TavrelMac: filelane listener ready port=%u", port);
      flushListenerWaiters(port != 0 ? std::optional<std::uint16_t>(port) : std::nullopt);
      break;
    }
    case TcpListener::State::setup:
    case TcpListener::State::waiting:
    case TcpListener::State::cancelled:
      break;
  }
}

// --- Unproven connections.

void FileLaneHost::makeUnprovenRoom(const std::string& address) {
  std::erase_if(unproven_, [](const std::shared_ptr<Hello>& hello) { return hello->wait->isSettled(); });
  const auto sameAddress = [&](const std::shared_ptr<Hello>& hello) {
    return !address.empty() && hello->address == address;
  };
  std::shared_ptr<Hello> leaving;
  const auto fromAddress = static_cast<std::size_t>(std::ranges::count_if(unproven_, sameAddress));
  if (fromAddress >= maxUnprovenPerAddress) {
    leaving = *std::ranges::find_if(unproven_, sameAddress);
  } else if (unproven_.size() >= static_cast<std::size_t>(TavrelConstants::fileLaneMaxPendingConnections)) {
    leaving = unproven_.front();
  }
  if (!leaving) return;
  std::erase(unproven_, leaving);
  refuse(*leaving, "a newer connection took its place (" + std::to_string(fromAddress) + " unproven from its address)");
}

void FileLaneHost::acceptConnection(std::shared_ptr<TcpConnection> connection) {
  requireOn(*queue_);
  // A full house makes room instead of refusing, so that silent connections cannot keep a
  // lane out for good; the per-address share keeps one machine from turning them all over.
  const auto remote = connection->remoteEndpoint();
  makeUnprovenRoom(remote ? remote->host : std::string());
  auto wait = std::make_shared<FileLaneHelloWait>(nullptr);
  auto hello = std::make_shared<Hello>(Hello{connection,
                                             std::make_shared<TCPMessageFramer>(TavrelConstants::fileLaneHelloMaxBytes),
                                             wait, remote ? remote->host : std::string()});
  unproven_.push_back(hello);
  connection->setStateHandler([wait](TcpConnection::State state, const std::optional<NetError>&) {
    if (state == TcpConnection::State::failed || state == TcpConnection::State::cancelled) wait->settle();
  });
  connection->start(*queue_);
  // The timer owns the connection until then; after admission the lane owns it too.
  queue_->postAfter(TavrelConstants::fileLaneHelloTimeout, [weak = weak_from_this(), connection, wait] {
    if (!wait->settle()) return;
    if (auto self = weak.lock()) {
      self->logRefusal("TavrelMac: filelane closed a connection that sent no hello in " +
                       std::to_string(static_cast<int>(TavrelConstants::fileLaneHelloTimeout)) + " s");
    }
    connection->cancel();
  });
  readHello(hello);
}

void FileLaneHost::readHello(const std::shared_ptr<Hello>& hello) {
  auto connection = hello->connection.lock();
  if (!connection) return;
  connection->receive(1, kHelloReadBytes,
                      [weak = weak_from_this(), hello](ByteBuffer bytes, bool isComplete,
                                                       const std::optional<NetError>& error) {
                        if (auto self = weak.lock()) self->receiveHello(hello, bytes, isComplete, error);
                      });
}

void FileLaneHost::receiveHello(const std::shared_ptr<Hello>& hello, const ByteBuffer& bytes, bool isComplete,
                                const std::optional<NetError>& error) {
  if (!bytes.empty()) {
    auto frames = hello->framer->append(bytes);
    if (!frames) {
      refuse(*hello, "its first frame is larger than a hello");
      return;
    }
    if (frames->size() == 1) {
      const ByteBuffer& frame = frames->front();
      const auto claimed = LANFileLaneFraming::claimedToken(frame.view());
      if (!claimed) {
        refuse(*hello, "its first frame is not a hello");
        return;
      }
      FileLaneToken token{};
      std::copy_n(claimed->begin(), token.size(), token.begin());
      admit(hello, frame, token);
      return;
    }
    if (frames->size() > 1) {
      refuse(*hello, "it sent more than a hello");
      return;
    }
  }
  if (!error && !isComplete) {
    readHello(hello);
    return;
  }
  refuse(*hello, "it closed before a hello");
}

void FileLaneHost::admit(const std::shared_ptr<Hello>& hello, const ByteBuffer& frame, const FileLaneToken& token) {
  requireOn(*queue_);
  pruneExpiredGrants();
  auto found = grants_.find(token);
  if (found == grants_.end()) {
    refuse(*hello, "its token is unknown, spent or expired");
    return;
  }
  // Spent from here on, whatever follows: a token opens at most one attempt.
  const FileLaneGrant grant = std::move(found->second);
  grants_.erase(found);
  if (!env_.isSessionCurrent || !env_.isSessionCurrent(grant)) {
    refuse(*hello, "the session it was granted to has gone");
    return;
  }
  auto laneCrypto = grant.crypto->makeFileLaneCrypto(token);
  if (!laneCrypto) {
    refuse(*hello, "its hello did not verify (" + std::string(LANFileLaneCrypto::describe(laneCrypto.error())) + ")");
    return;
  }
  if (auto verified = LANFileLaneFraming::verifyHello(frame.view(), token, **laneCrypto); !verified) {
    refuse(*hello, "its hello did not verify (" + verified.error().description() + ")");
    return;
  }
  if (!hello->wait->settle()) return;  // the timer or a failure came first
  auto connection = hello->connection.lock();
  if (!connection) return;
  hello->framer->setMaxFrameBytes(TavrelConstants::fileLaneMaxFrameBytes);
  auto lane = std::make_shared<FileLane>(grant.id, std::move(connection), std::move(*laneCrypto), hello->framer);
  // Queued before the lane is published, so on the serial lane queue the accept is sealed
  // and sent before any lane send can find the lane.
  queue_->post([weak = weak_from_this(), lane, token] {
    if (auto self = weak.lock()) self->startLane(lane, token);
  });
  close(this->lane(grant.id), "replaced by a newer lane");
  {
    std::lock_guard lock(lock_);
    lanes_[grant.id] = lane;
  }
  TavrelLogSink::emit("TavrelMac:client=%@ filelane up", grant.id.shortID());
}

// --- Admitted lanes.

void FileLaneHost::startLane(const std::shared_ptr<FileLane>& lane, const FileLaneToken& token) {
  requireOn(*queue_);
  if (isClosed(*lane)) return;
  std::weak_ptr<FileLane> weakLane = lane;
  lane->connection->setStateHandler([weak = weak_from_this(), weakLane](TcpConnection::State state,
                                                                        const std::optional<NetError>& error) {
    auto self = weak.lock();
    auto lane = weakLane.lock();
    if (!self || !lane) return;
    if (state == TcpConnection::State::failed) self->close(lane, "connection failed: " + describe(error));
    if (state == TcpConnection::State::cancelled) self->close(lane, "connection cancelled");
  });
  auto accept = LANFileLaneFraming::acceptBody(token, *lane->crypto);
  if (!accept) {
    close(lane, "accept not sealed: " + accept.error().description());
    return;
  }
  lane->connection->send(ByteBuffer(TavrelBinaryCodec::encodeWithLengthPrefix(*accept)),
                         [weak = weak_from_this(), weakLane](const std::optional<NetError>& error) {
                           auto self = weak.lock();
                           auto lane = weakLane.lock();
                           if (error && self && lane) self->close(lane, "accept not sent: " + describe(error));
                         });
  for (int i = 0; i < kLaneReadsAhead; ++i) readOnLane(lane);
}

void FileLaneHost::readOnLane(const std::shared_ptr<FileLane>& lane) {
  lane->connection->receive(
      1, kLaneReadBytes,
      [weak = weak_from_this(), weakLane = std::weak_ptr<FileLane>(lane)](ByteBuffer bytes, bool isComplete,
                                                                           const std::optional<NetError>& error) {
        auto self = weak.lock();
        auto lane = weakLane.lock();
        if (self && lane) self->receiveOnLane(lane, bytes, isComplete, error);
      });
}

void FileLaneHost::receiveOnLane(const std::shared_ptr<FileLane>& lane, const ByteBuffer& bytes, bool isComplete,
                                 const std::optional<NetError>& error) {
  requireOn(*queue_);
  if (isClosed(*lane)) return;
  // A read takes the place of this one before its frames are opened: the socket reads on
  // while they are, and the answers wait on this queue behind them. Closing the lane cancels them.
  const bool readOn = !error && !isComplete;
  if (readOn) readOnLane(lane);
  if (!bytes.empty()) {
    auto frames = lane->framer->append(bytes);
    if (!frames) {
      close(lane, "protocol error: " + frames.error().description());
      return;
    }
    for (const ByteBuffer& frame : *frames) {
      auto received =
          LANFileLaneFraming::received(frame.view(), *lane->crypto, LANFileLaneCrypto::Direction::clientToHost);
      if (!received) {
        close(lane, "protocol error: " + received.error().description());
        return;
      }
      // Only the read's last chunk tells the receiver to report what it took.
      if (auto* chunk = std::get_if<SharedFileChunk>(&*received)) chunk->moreFollow = &frame != &frames->back();
      deliver(*lane, std::move(*received));
      // The receiver may have closed the lane in its callback.
      if (isClosed(*lane)) return;
    }
  }
  if (error) {
    close(lane, "receive error: " + error->description());
  } else if (isComplete) {
    close(lane, "the device closed it");
  }
}

void FileLaneHost::deliver(FileLane& lane, LANFileLaneFraming::Received&& received) {
  if (auto* chunk = std::get_if<SharedFileChunk>(&received)) {
    lane.openIncoming.insert(chunk->transferID);
    if (callbacks_.onChunk) return callbacks_.onChunk(lane.id, std::move(*chunk));
    // Without a chunk receiver the bytes go out in a message of their own.
    if (callbacks_.onMessage) {
      callbacks_.onMessage(lane.id, msg::FileChunk{chunk->transferID, chunk->offset, chunk->bytes.toBytes()});
    }
    return;
  }
  auto& message = std::get<TavrelMessage>(received);
  if (const auto* end = message.getIf<msg::FileEnd>()) lane.openIncoming.erase(end->transferID);
  if (callbacks_.onMessage) callbacks_.onMessage(lane.id, std::move(message));
}

bool FileLaneHost::isClosed(const FileLane& lane) const {
  std::lock_guard lock(lock_);
  return lane.isClosed;
}

std::shared_ptr<FileLane> FileLaneHost::lane(HostClientID client) const {
  std::lock_guard lock(lock_);
  auto found = lanes_.find(client);
  if (found == lanes_.end() || found->second->isClosed) return nullptr;
  return found->second;
}

void FileLaneHost::close(const std::shared_ptr<FileLane>& lane, const std::string& reason) {
  if (!lane) return;
  {
    std::lock_guard lock(lock_);
    if (lane->isClosed) return;
    lane->isClosed = true;
    // A newer lane of the same client stays.
    if (auto found = lanes_.find(lane->id); found != lanes_.end() && found->second == lane) lanes_.erase(found);
  }
  lane->connection->cancel();
  queue_->post([weak = weak_from_this(), lane, reason] {
    auto self = weak.lock();
    if (self) self->failWaitingSends(*lane);
    std::vector<Uuid> unfinished(lane->openIncoming.begin(), lane->openIncoming.end());
    lane->openIncoming.clear();
    TavrelLogSink::emit("TavrelMac:client=%@ filelane closed — %@ (open transfers %d)", lane->id.shortID(), reason,
                        unfinished.size());
    if (self && self->callbacks_.onClosed) self->callbacks_.onClosed(lane->id, unfinished, reason);
  });
}

}  // namespace tavrel
