#include "host/transport/host_p2p_transport.h"

#include <algorithm>

#include "base/check.h"
#include "core/logging/peer_line_budget.h"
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
  TAVREL_CHECK(environment.queues && environment.network, "the transport needs its queues and its network");
  auto transport = std::shared_ptr<HostP2PTransport>(new HostP2PTransport(*environment.queues));
  const std::weak_ptr<HostP2PTransport> weak = transport;
  transport->binding_ = std::make_shared<P2PEndpointBinding>(
      transport->queue_, std::move(environment),
      P2PEndpointBinding::Callbacks{
          .onStateChange =
              [weak](ConnectionState state) {
                if (auto self = weak.lock()) self->setPublishedState(std::move(state));
              },
          .onIncoming =
              [weak](std::shared_ptr<P2PIncoming> incoming, std::uint64_t generation) {
                if (auto self = weak.lock()) self->admission_->admit(std::move(incoming), generation);
              },
          .onClientsEnd =
              [weak](const std::string& reason) {
                if (auto self = weak.lock()) self->endClients(reason);
              },
          .onTicketUpdated =
              [weak](const std::string& ticket, const std::optional<std::string>& pathHint) {
                auto self = weak.lock();
                if (self && self->callbacks_.onTicketUpdated) self->callbacks_.onTicketUpdated(ticket, pathHint);
              },
          .onHomeRelaysChanged =
              [weak](const std::vector<std::string>& relays) {
                auto self = weak.lock();
                if (self && self->callbacks_.onHomeRelaysChanged) self->callbacks_.onHomeRelaysChanged(relays);
              },
          .onRelayReachChanged =
              [weak](RelayReach reach) {
                auto self = weak.lock();
                if (self && self->callbacks_.onRelayReachChanged) self->callbacks_.onRelayReachChanged(reach);
              },
      });
  transport->admission_ = std::make_shared<P2PAdmission>(
      *transport->queue_,
      P2PAdmission::Callbacks{
          .isAccepting =
              [weak](std::uint64_t generation) {
                auto self = weak.lock();
                return self && self->binding_->isAccepting(generation);
              },
          .allocateClientID = [weak]() -> std::optional<HostClientID> {
            auto self = weak.lock();
            if (!self || !self->callbacks_.allocateClientID) return std::nullopt;
            return self->callbacks_.allocateClientID();
          },
          .onAdmitted =
              [weak](const P2PAdmission::Admitted& admitted) {
                if (auto self = weak.lock()) self->clientAdmitted(admitted);
              },
      });
  return transport;
}

HostP2PTransport::HostP2PTransport(QueueFactory& queues)
    : queues_(queues), queue_(queues.makeQueue("quolm.tavrel.p2p.host")) {}

HostP2PTransport::~HostP2PTransport() {
  // Media already queued on a route is not sent once the transport is gone.
  for (const auto& route : mediaRoutes_.clearAll()) route->retire();
}

void HostP2PTransport::setCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }

// ---------------------------------------------------------------------------------------
// Entry points

void HostP2PTransport::start() {
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->binding_->start();
  });
}

void HostP2PTransport::stop() {
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->binding_->stop();
  });
}

void HostP2PTransport::recheckRelay(std::string reason) {
  queue_->post([weak = weak_from_this(), reason = std::move(reason)] {
    if (auto self = weak.lock()) self->binding_->recheckRelay(reason);
  });
}

void HostP2PTransport::endClients(const std::string& reason) {
  requireOn(*queue_);
  std::vector<HostClientID> clients;
  for (const auto& [id, peer] : peers_) clients.push_back(id);
  for (const auto& id : clients) dropPeer(id, reason);
}

void HostP2PTransport::send(TavrelMessage message, HostClientID client) {
  queue_->post([weak = weak_from_this(), message = std::move(message), client] {
    auto self = weak.lock();
    if (!self) return;
    const auto found = self->peers_.find(client);
    if (found != self->peers_.end()) found->second->send(message);
  });
}

void HostP2PTransport::drop(HostClientID client, std::optional<std::string> reason) {
  queue_->post([weak = weak_from_this(), client, reason = std::move(reason)] {
    if (auto self = weak.lock()) self->dropPeer(client, reason);
  });
}

void HostP2PTransport::stopClient(HostClientID client, std::string reason) {
  queue_->post([weak = weak_from_this(), client, reason = std::move(reason)] {
    auto self = weak.lock();
    if (!self) return;
    const auto found = self->peers_.find(client);
    if (found != self->peers_.end()) found->second->stop(reason);
  });
}

void HostP2PTransport::setAuthorized(HostClientID client) {
  queue_->post([weak = weak_from_this(), client] {
    if (auto self = weak.lock()) self->admission_->setAuthorized(client);
  });
}

void HostP2PTransport::publishMediaRoute(HostClientID client) {
  queue_->post([weak = weak_from_this(), client] {
    auto self = weak.lock();
    if (!self) return;
    const auto found = self->peers_.find(client);
    if (found == self->peers_.end() || self->mediaRoute(client)) return;
    auto route = std::make_shared<P2PMediaRoute>(
        client, self->queues_.makeQueue("quolm.tavrel.p2p.media." + client.shortID()),
        found->second->connection(),
        P2PMediaRoute::Callbacks{self->callbacks_.onVideoFrameSkipped, self->callbacks_.onKeyframeResolved});
    self->mediaRoutes_.publish(client, std::move(route));
    TavrelLogSink::emit("TavrelMac:client=%@ p2p media route published", client.shortID());
  });
}

std::shared_ptr<P2PMediaRoute> HostP2PTransport::mediaRoute(HostClientID client) const {
  return mediaRoutes_.find(client);
}

std::shared_ptr<const MediaRouteTable<P2PMediaRoute>::Slot> HostP2PTransport::mediaRouteSlot(
    HostClientID client) const {
  return mediaRoutes_.slot(client);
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
  return found->second->remoteEndpointID();
}

const std::optional<std::string>& HostP2PTransport::localEndpointID() const {
  requireOn(*queue_);
  return binding_->localEndpointID();
}

HostP2PTransport::RelayReach HostP2PTransport::relayReach() const {
  requireOn(*queue_);
  return binding_->relayReach();
}

const ConnectionState& HostP2PTransport::publishedState() const {
  requireOn(*queue_);
  return publishedState_;
}

std::shared_ptr<P2PEndpoint> HostP2PTransport::endpoint() const {
  requireOn(*queue_);
  return binding_->endpoint();
}

std::optional<HostP2PTransport::HolepunchTally> HostP2PTransport::holepunchTally() const {
  requireOn(*queue_);
  const auto& endpoint = binding_->endpoint();
  if (!endpoint) return std::nullopt;
  const P2PCounters counters = endpoint->counters();
  if (counters.empty()) return std::nullopt;
  const auto opened = counterValue("num_conns_opened", counters);
  if (!opened || *opened == 0) return std::nullopt;
  return HolepunchTally{counterValue("num_conns_direct", counters).value_or(0), *opened};
}

std::optional<std::uint32_t> HostP2PTransport::counterValue(std::string_view name, const P2PCounters& counters) {
  for (const auto& [key, counter] : counters) {
    const std::string_view text = key;
    if (text == name ||
        (text.size() > name.size() && text.ends_with(name) && text[text.size() - name.size() - 1] == ':')) {
      return static_cast<std::uint32_t>(counter.value);
    }
  }
  return std::nullopt;
}


// ---------------------------------------------------------------------------------------
// Clients

void HostP2PTransport::clientAdmitted(const P2PAdmission::Admitted& admitted) {
  requireOn(*queue_);
  const HostClientID id = admitted.id;
  auto peer = std::make_shared<P2PControlStream>(*queue_, queues_, id, admitted.connection, admitted.remoteEndpointID,
                                                 controlStreamCallbacks(id));
  peers_[id] = peer;
  mediaRoutes_.join(id);
  publishPeerState();
  if (callbacks_.onClientAdded) callbacks_.onClientAdded(id);
  static PeerLineBudget acceptLines("p2p accepted dial");
  if (acceptLines.admit()) {
    TavrelLogSink::emit("TavrelMac:client=%@ p2p accept peer=%@", id.shortID(),
                        std::string(P2PEndpointID::shortForm(admitted.remoteEndpointID)));
  }
  peer->begin();
}

P2PControlStream::Callbacks HostP2PTransport::controlStreamCallbacks(HostClientID client) {
  requireOn(*queue_);
  const std::weak_ptr<HostP2PTransport> weak = weak_from_this();
  // Each runs on the queue while the client is registered: the stream asks for nothing once
  // it has ended, and it ends when the transport forgets it.
  return P2PControlStream::Callbacks{
      .onMessage =
          [weak, client](const TavrelMessage& message) {
            auto self = weak.lock();
            if (self && self->callbacks_.onMessage) self->callbacks_.onMessage(client, message);
          },
      .onEndRequested =
          [weak, client](const std::string& reason) {
            if (auto self = weak.lock()) self->dropPeer(client, reason);
          },
      .onPeerNameChanged =
          [weak] {
            if (auto self = weak.lock()) self->publishPeerState();
          },
      .onCameraReorderGap =
          [weak, client] {
            auto self = weak.lock();
            if (self && self->callbacks_.onCameraReorderGap) self->callbacks_.onCameraReorderGap(client);
          },
      .isCameraAwaitingKeyframe =
          [weak] {
            auto self = weak.lock();
            return self && self->callbacks_.isCameraAwaitingKeyframe && self->callbacks_.isCameraAwaitingKeyframe();
          },
      .path =
          P2PPathTracker::Callbacks{
              .mediaRoute = [weak, client]() -> std::shared_ptr<P2PMediaRoute> {
                auto self = weak.lock();
                return self ? self->mediaRoute(client) : nullptr;
              },
              .onLinkStats =
                  [weak, client](const LinkStats& stats) {
                    auto self = weak.lock();
                    if (self && self->callbacks_.onLinkStats) self->callbacks_.onLinkStats(client, stats);
                  },
              .onPathKindChanged =
                  [weak, client](const RemotePathKind& kind) {
                    auto self = weak.lock();
                    if (self && self->callbacks_.onPathKindChanged) self->callbacks_.onPathKindChanged(client, kind);
                  },
              .onSessionSummary =
                  [weak, client](const RemoteSessionSummary& summary) {
                    auto self = weak.lock();
                    if (self && self->callbacks_.onSessionSummary) self->callbacks_.onSessionSummary(client, summary);
                  },
              .holepunchTally = [weak]() -> std::optional<HolepunchTally> {
                auto self = weak.lock();
                return self ? self->holepunchTally() : std::nullopt;
              },
          },
  };
}

void HostP2PTransport::dropPeer(HostClientID client, std::optional<std::string> reason) {
  requireOn(*queue_);
  const auto found = peers_.find(client);
  if (found == peers_.end()) return;
  const auto peer = found->second;
  peers_.erase(found);
  admission_->release(client);
  peer->end();
  retireMediaRoute(client, mediaRoutes_.leave(client));
  peer->closeConnection(reason);
  if (callbacks_.releaseClientID) callbacks_.releaseClientID(client);
  publishPeerState();
  if (callbacks_.onClientRemoved) callbacks_.onClientRemoved(client);
}

void HostP2PTransport::retireMediaRoute(HostClientID client, const std::shared_ptr<P2PMediaRoute>& route) {
  requireOn(*queue_);
  if (!route) return;
  route->retire();
  TavrelLogSink::emit("TavrelMac:client=%@ p2p media route cleared", client.shortID());
}

void HostP2PTransport::publishPeerState() {
  requireOn(*queue_);
  if (!peers_.empty()) {
    std::vector<std::string> names;
    for (const auto& [id, peer] : peers_) names.push_back(peer->peerName());
    std::sort(names.begin(), names.end());
    setPublishedState(ConnectionState::connected(std::move(names)));
  } else {
    setPublishedState(binding_->accepting() ? ConnectionState::advertising() : ConnectionState::disconnected());
  }
}

void HostP2PTransport::setPublishedState(ConnectionState state) {
  requireOn(*queue_);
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
    if (peer != transport->peers_.end()) answer.settle(peer->second->connection());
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
