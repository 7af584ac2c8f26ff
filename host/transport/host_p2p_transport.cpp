#include "host/transport/host_p2p_transport.h"

#include <algorithm>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/file_stream_framing.h"
#include "core/protocol/p2p_secret_key_store.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"
#include "platform/storage/user_defaults.h"

namespace tavrel {

HostP2PTransport::Environment HostP2PTransport::standardEnvironment(QueueFactory& queues,
                                                                    std::shared_ptr<P2PNetwork> network) {
  Environment environment;
  environment.queues = &queues;
  environment.network = std::move(network);
  auto store = std::make_shared<P2PSecretKeyStore>();
  environment.loadNodeSecret = [store]() -> std::expected<crypto::SecretBytes, std::string> {
    auto secret = store->loadOrCreate(TavrelP2PConstants::macKeychainAccount);
    if (!secret) return std::unexpected(secret.error().description());
    return std::move(*secret);
  };
  environment.relays = [] { return TavrelP2PConstants::relays(UserDefaults()); };
  environment.loadBoundSockets = [] {
    return UserDefaults().stringArrayValue(boundSocketsKey).value_or(std::vector<std::string>{});
  };
  environment.storeBoundSockets = [](const std::vector<std::string>& sockets) {
    (void)UserDefaults().setStringArray(boundSocketsKey, sockets);
  };
  return environment;
}

std::shared_ptr<HostP2PTransport> HostP2PTransport::make(Environment environment) {
  return std::shared_ptr<HostP2PTransport>(new HostP2PTransport(std::move(environment)));
}

HostP2PTransport::HostP2PTransport(Environment environment) : environment_(std::move(environment)) {
  TAVREL_CHECK(environment_.queues && environment_.network, "the transport needs its queues and its network");
  queue_ = environment_.queues->makeQueue("quolm.tavrel.p2p.host");
}

HostP2PTransport::~HostP2PTransport() {
  acceptTask_.cancel();
  restartWorkItem_.cancel();
  // Media already queued on a route is not sent once the transport is gone.
  std::lock_guard lock(routeLock_);
  for (const auto& [client, route] : mediaRoutes_) route->retire();
}

void HostP2PTransport::setCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }

// ---------------------------------------------------------------------------------------
// Entry points

void HostP2PTransport::start() {
  queue_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->shouldAccept_ = true;
    self->restartWorkItem_.cancel();
    self->restartWorkItem_ = {};
    self->restartAttempt_ = 0;
    self->acceptTask_.cancel();
    const std::uint64_t generation = ++self->acceptGeneration_;
    self->acceptTask_ = spawn(*self->queue_, bindEndpoint(weak, generation));
  });
}

void HostP2PTransport::stop() {
  queue_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->shouldAccept_ = false;
    self->restartWorkItem_.cancel();
    self->restartWorkItem_ = {};
    self->restartAttempt_ = 0;
    self->resetRelayTracking();
    self->acceptTask_.cancel();
    self->acceptTask_ = {};
    ++self->acceptGeneration_;
    std::vector<HostClientID> clients;
    for (const auto& [id, peer] : self->peers_) clients.push_back(id);
    for (const auto& id : clients) self->dropPeer(id, "Remote stopped");
    auto endpoint = std::exchange(self->endpoint_, nullptr);
    self->localEndpointID_.reset();
    self->setPublishedState(ConnectionState::disconnected());
    if (endpoint) spawn(*self->queue_, endpoint->close());
  });
}

void HostP2PTransport::send(TavrelMessage message, HostClientID client) {
  queue_->post([weak = weak_from_this(), message = std::move(message), client] {
    if (auto self = weak.lock()) self->sendOnQueue(message, client);
  });
}

void HostP2PTransport::drop(HostClientID client, std::optional<std::string> reason) {
  queue_->post([weak = weak_from_this(), client, reason = std::move(reason)] {
    if (auto self = weak.lock()) self->dropPeer(client, reason);
  });
}

void HostP2PTransport::stopClient(HostClientID client, std::string reason) {
  queue_->post([weak = weak_from_this(), client, reason = std::move(reason)] {
    if (auto self = weak.lock()) self->stopClientOnQueue(client, reason);
  });
}

void HostP2PTransport::setAuthorized(HostClientID client) {
  queue_->post([weak = weak_from_this(), client] {
    auto self = weak.lock();
    if (!self) return;
    const auto found = self->peers_.find(client);
    if (found != self->peers_.end()) found->second->authorized = true;
  });
}

void HostP2PTransport::publishMediaRoute(HostClientID client) {
  queue_->post([weak = weak_from_this(), client] {
    auto self = weak.lock();
    if (!self) return;
    const auto found = self->peers_.find(client);
    if (found == self->peers_.end() || found->second->mediaAllowed) return;
    found->second->mediaAllowed = true;
    auto route = std::make_shared<P2PMediaRoute>(
        client, self->environment_.queues->makeQueue("quolm.tavrel.p2p.media." + client.shortID()),
        found->second->connection,
        P2PMediaRoute::Callbacks{self->callbacks_.onVideoFrameSkipped, self->callbacks_.onKeyframeResolved});
    {
      std::lock_guard lock(self->routeLock_);
      self->mediaRoutes_[client] = std::move(route);
    }
    TavrelLogSink::emit("TavrelMac:client=%@ p2p media route published", client.shortID());
  });
}

std::shared_ptr<P2PMediaRoute> HostP2PTransport::mediaRoute(HostClientID client) const {
  std::lock_guard lock(routeLock_);
  const auto found = mediaRoutes_.find(client);
  return found == mediaRoutes_.end() ? nullptr : found->second;
}

void HostP2PTransport::sendVideo(const VideoFrameData& frame, HostClientID client) {
  if (auto route = mediaRoute(client)) route->sendVideo(frame);
}

void HostP2PTransport::sendDeskVideo(const VideoFrameData& frame, std::uint16_t desk, HostClientID pipelineID,
                                     HostClientID owner) {
  if (auto route = mediaRoute(owner)) route->sendDeskVideo(frame, desk, pipelineID);
}

std::optional<std::int64_t> HostP2PTransport::videoUniDepth(HostClientID client) const {
  auto route = mediaRoute(client);
  if (!route) return std::nullopt;
  return route->videoUniDepth();
}

void HostP2PTransport::sendDeskScoped(const TavrelMessage& message, std::uint16_t desk, HostClientID owner) {
  if (auto route = mediaRoute(owner)) route->sendDeskScoped(message, desk);
}

void HostP2PTransport::sendBackdropStill(const msg::BackdropStill& still, HostClientID client) {
  if (auto route = mediaRoute(client)) route->sendBackdropStill(still);
}

void HostP2PTransport::sendAudioBundle(const AudioBundle& bundle, HostClientID client) {
  if (auto route = mediaRoute(client)) route->sendAudioBundle(bundle);
}

// ---------------------------------------------------------------------------------------
// Readers on the queue

std::optional<std::string> HostP2PTransport::remoteEndpointID(HostClientID client) const {
  requireOn(*queue_);
  const auto found = peers_.find(client);
  if (found == peers_.end()) return std::nullopt;
  return found->second->remoteEndpointID;
}

const std::optional<std::string>& HostP2PTransport::localEndpointID() const {
  requireOn(*queue_);
  return localEndpointID_;
}

HostP2PTransport::RelayReach HostP2PTransport::relayReach() const {
  requireOn(*queue_);
  return relayReach_;
}

const ConnectionState& HostP2PTransport::publishedState() const {
  requireOn(*queue_);
  return publishedState_;
}

std::shared_ptr<P2PEndpoint> HostP2PTransport::endpoint() const {
  requireOn(*queue_);
  return endpoint_;
}

// ---------------------------------------------------------------------------------------
// Clients

std::optional<std::uint64_t> HostP2PTransport::sendOnQueue(const TavrelMessage& message, HostClientID client) {
  requireOn(*queue_);
  const auto found = peers_.find(client);
  if (found == peers_.end()) return std::nullopt;
  const auto& peer = found->second;
  if (!peer->controlSend) return std::nullopt;
  Bytes payload;
  const bool clipboard = message.is<msg::ClipboardText>();
  if (clipboard) {
    // The kind byte, then the whole message with its own type byte.
    const Bytes body = TavrelBinaryCodec::encode(message);
    payload.reserve(body.size() + 1);
    payload.push_back(static_cast<std::uint8_t>(TavrelP2PConstants::UniStreamKind::clipboardText));
    payload.insert(payload.end(), body.begin(), body.end());
  } else {
    payload = TavrelBinaryCodec::encodeWithLengthPrefix(message);
  }
  // A client that stops reading must not make the host hold its messages without end.
  if (peer->pendingSendBytes + payload.size() > maxPendingSendBytes) {
    TavrelLogSink::emit("TavrelMac:client=%@ p2p send backlog of %llu bytes over the cap — client stalled",
                        client.shortID(), static_cast<unsigned long long>(peer->pendingSendBytes + payload.size()));
    dropPeer(client, "Send backlog full");
    return std::nullopt;
  }
  peer->pendingSendBytes += payload.size();
  if (clipboard) {
    // Clipboard text travels on a stream of its own, below everything else, one at a time.
    FirstAnswer<bool> ended(false);
    auto previous = std::exchange(peer->clipboardUniChain, ended);
    spawn(*queue_, sendClipboardStream(peer, std::move(previous), ended.producer(), ByteBuffer(std::move(payload))));
    return std::nullopt;
  }
  peer->controlFrames.push_back(std::move(payload));
  const std::uint64_t sequence = ++peer->controlFramesQueued;
  if (!peer->controlWriterRunning) {
    peer->controlWriterRunning = true;
    spawn(*queue_, writeControlFrames(shared_from_this(), peer));
  }
  return sequence;
}

Task<void> HostP2PTransport::sendClipboardStream(std::shared_ptr<PeerSession> peer,
                                                 std::optional<FirstAnswer<bool>> previous,
                                                 FirstAnswer<bool>::Producer ended, ByteBuffer payload) {
  if (previous) {
    const bool before = co_await *previous;
    (void)before;
  }
  Task<void> sending =
      P2PMediaRoute::sendOneShot(peer->connection, payload, TavrelP2PConstants::StreamPriority::clipboard);
  co_await std::move(sending);
  peer->pendingSendBytes -= payload.size();
  ended.settle(true);
}

Task<void> HostP2PTransport::writeControlFrames(std::shared_ptr<HostP2PTransport> self, std::shared_ptr<PeerSession> peer) {
  while (!peer->controlFrames.empty()) {
    ByteBuffer frame(std::move(peer->controlFrames.front()));
    peer->controlFrames.pop_front();
    auto written = co_await peer->controlSend->writeAll(frame);
    peer->pendingSendBytes -= frame.size();
    if (!written) self->dropPeer(peer->id, "Control send failed");
    const std::uint64_t done = ++peer->controlFramesWritten;
    while (!peer->writeWatchers.empty() && peer->writeWatchers.begin()->first <= done) {
      peer->writeWatchers.begin()->second.settle(written.has_value());
      peer->writeWatchers.erase(peer->writeWatchers.begin());
    }
  }
  peer->controlWriterRunning = false;
}

void HostP2PTransport::stopClientOnQueue(HostClientID client, const std::string& reason) {
  const auto found = peers_.find(client);
  if (found == peers_.end()) return;
  auto peer = found->second;
  TavrelLogSink::emit("TavrelMac:client=%@ stop — %@", client.shortID(), reason);
  const auto sequence = sendOnQueue(msg::StopStream{reason}, client);
  FirstAnswer<bool> written(false);
  if (sequence) {
    peer->writeWatchers.emplace(*sequence, written.producer());
  } else {
    written.settle(false);
  }
  // A client that never reads would hold its write forever: give up on it in time for the
  // drop to come no later than stopClientLimit after this call.
  written.settleAfter(*queue_, stopClientLimit - stopClientGrace, false);
  spawn(*queue_, endStoppedClient(weak_from_this(), written, client, reason));
}

Task<void> HostP2PTransport::endStoppedClient(std::weak_ptr<HostP2PTransport> weak, FirstAnswer<bool> written,
                                              HostClientID client, std::string reason) {
  co_await written;
  co_await sleep(stopClientGrace);
  if (auto self = weak.lock()) self->dropPeer(client, "Stopped: " + reason);
}

void HostP2PTransport::dropPeer(HostClientID client, std::optional<std::string> reason) {
  requireOn(*queue_);
  const auto found = peers_.find(client);
  if (found == peers_.end()) return;
  const auto peer = found->second;
  peers_.erase(found);
  if (peer->heartbeatTimer) peer->heartbeatTimer->cancel();
  if (peer->statsTimer) peer->statsTimer->cancel();
  logSessionSummary(*peer);
  clearMediaRoute(client);
  const P2PConnectionTotals totals = peer->connection->totals();
  TavrelLogSink::emit("TavrelMac:client=%@ p2p totals tx=%lld rx=%lld lost=%lld", client.shortID(), totals.udpTx,
                      totals.udpRx, totals.lostPackets);
  if (reason) TavrelLogSink::emit("TavrelMac:client=%@ p2p drop — %@", client.shortID(), *reason);
  const std::string text = reason.value_or("bye");
  peer->connection->close(0, asBytes(text));
  if (callbacks_.releaseClientID) callbacks_.releaseClientID(client);
  publishPeerState();
  if (callbacks_.onClientRemoved) callbacks_.onClientRemoved(client);
}

void HostP2PTransport::clearMediaRoute(HostClientID client) {
  std::shared_ptr<P2PMediaRoute> route;
  {
    std::lock_guard lock(routeLock_);
    const auto found = mediaRoutes_.find(client);
    if (found == mediaRoutes_.end()) return;
    route = found->second;
    mediaRoutes_.erase(found);
  }
  route->retire();
  TavrelLogSink::emit("TavrelMac:client=%@ p2p media route cleared", client.shortID());
}

void HostP2PTransport::publishPeerState() {
  if (!peers_.empty()) {
    std::vector<std::string> names;
    for (const auto& [id, peer] : peers_) names.push_back(peer->peerName);
    std::sort(names.begin(), names.end());
    setPublishedState(ConnectionState::connected(std::move(names)));
  } else {
    setPublishedState(shouldAccept_ ? ConnectionState::advertising() : ConnectionState::disconnected());
  }
}

void HostP2PTransport::setPublishedState(ConnectionState state) {
  if (state == publishedState_) return;
  publishedState_ = std::move(state);
  if (callbacks_.onStateChange) callbacks_.onStateChange(publishedState_);
}

// ---------------------------------------------------------------------------------------
// File bodies

Task<std::optional<FileSendStream>> HostP2PTransport::openFileStream(HostClientID client, Uuid transferID) {
  return openFileStreamTask(weak_from_this(), client, transferID);
}

namespace {

Task<bool> writeChunk(std::shared_ptr<P2PSendStream> stream, ByteBuffer chunk) {
  auto framed = ByteBuffer(FileStreamFraming::chunkFrame(chunk));
  auto written = co_await stream->writeAll(framed);
  co_return written.has_value();
}

Task<void> finishBody(std::shared_ptr<P2PSendStream> stream, Bytes sha256) {
  auto end = ByteBuffer(FileStreamFraming::endFrame(sha256));
  auto written = co_await stream->writeAll(end);
  (void)written;
  (void)stream->finish();
}

}  // namespace

Task<std::optional<FileSendStream>> HostP2PTransport::openFileStreamTask(std::weak_ptr<HostP2PTransport> weak,
                                                                        HostClientID client, Uuid transferID) {
  auto self = weak.lock();
  if (!self) co_return std::nullopt;
  FirstAnswer<std::shared_ptr<P2PConnection>> found(nullptr);
  self->queue_->post([weak, client, answer = found.producer()] {
    auto transport = weak.lock();
    if (!transport) return;
    const auto peer = transport->peers_.find(client);
    if (peer != transport->peers_.end()) answer.settle(peer->second->connection);
  });
  self.reset();
  auto connection = co_await found;
  if (!connection) co_return std::nullopt;
  auto opened = co_await connection->openUni();
  if (!opened) co_return std::nullopt;
  auto stream = *opened;
  (void)stream->setPriority(TavrelP2PConstants::StreamPriority::fileTransfer);
  auto header = ByteBuffer(FileStreamFraming::header(transferID));
  auto written = co_await stream->writeAll(header);
  if (!written) co_return std::nullopt;
  FileSendStream out;
  out.chunkBytes = TavrelConstants::fileChunkBytesP2P;
  out.write = [stream](ByteBuffer chunk) { return writeChunk(stream, std::move(chunk)); };
  out.finish = [stream](Bytes sha256) { return finishBody(stream, std::move(sha256)); };
  co_return out;
}

}  // namespace tavrel
