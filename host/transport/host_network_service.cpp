#include "host/transport/host_network_service.h"

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/check.h"
#include "base/clock.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/ports/session_lan_transport.h"
#include "platform/net/host_names.h"

namespace tavrel {

namespace {

std::string lookUpLocalMacName() {
  // hostnamed serves what the desktop's settings set; machine-info is where it keeps it, read
  // directly where no hostnamed runs (containers, minimal systems).
  if (auto served = hostnamedPrettyHostName()) return *served;
  if (auto pretty = prettyHostName(); pretty && !pretty->empty()) return *pretty;
  if (auto host = systemHostName(); host && !host->empty()) return *host;
  return std::string(SessionLANTransport::kFallbackName);
}

}  // namespace

std::string localMacName() {
  // Asked on the main actor wherever the name is shown (status, client tables, pairing): one
  // lookup, a system bus connection of its own, serves for a minute; a renamed computer shows
  // its new name within that.
  constexpr double kFreshSeconds = 60;
  static std::mutex mutex;
  static std::optional<std::string> name;
  static double lookedUpAt = 0;
  const double now = Clock::system().monotonicNow();
  std::lock_guard lock(mutex);
  if (!name || now - lookedUpAt >= kFreshSeconds) {
    name = lookUpLocalMacName();
    lookedUpAt = now;
  }
  return *name;
}

namespace {

std::string remoteAddressOf(const TcpConnection& connection) {
  const auto remote = connection.remoteEndpoint();
  return remote ? remote->host : std::string();
}

}  // namespace

HostNetworkService::PeerSession::PeerSession(HostClientID id, std::shared_ptr<TcpConnection> control, double now,
                                             std::uint64_t admission)
    : id(id), control(std::move(control)), address(remoteAddressOf(*this->control)), admission(admission),
      connectedAt(now) {}

std::shared_ptr<HostNetworkService> HostNetworkService::make(Environment environment) {
  std::shared_ptr<HostNetworkService> service(new HostNetworkService(std::move(environment)));
  service->setUp();
  return service;
}

HostNetworkService::HostNetworkService(Environment environment) : env_(std::move(environment)) {
  TAVREL_CHECK(env_.queues && env_.sockets, "HostNetworkService needs queues and a socket factory");
  if (!env_.localMacName) env_.localMacName = [] { return ::tavrel::localMacName(); };
  queue_ = env_.queues->makeQueue("quolm.tavrel.network");
}

void HostNetworkService::setUp() {
  HostAdvertiser::Environment advertising;
  advertising.queue = queue_.get();
  advertising.sockets = env_.sockets;
  advertising.listenHost = env_.listenHost;
  advertising.makeAdvertiser = env_.makeAdvertiser;
  advertising.customHostDisplayName = env_.customHostDisplayName;
  advertising.localMacName = env_.localMacName;
  advertising.preferredPort = env_.preferredPort;
  advertising.onPortChosen = env_.onPortChosen;
  advertiser_ = HostAdvertiser::make(std::move(advertising));
  std::weak_ptr<HostNetworkService> weak = weak_from_this();
  HostAdvertiser::Callbacks listening;
  listening.onConnection = [weak](std::shared_ptr<TcpConnection> connection) {
    if (auto self = weak.lock()) self->acceptConnection(std::move(connection));
  };
  listening.onListening = [weak] {
    if (auto self = weak.lock()) self->publishConnectionState();
  };
  listening.onFailed = [weak](const std::string& reason) {
    if (auto self = weak.lock()) self->listenerFailed(reason);
  };
  advertiser_->setCallbacks(std::move(listening));

  FileLaneHost::Environment lanes;
  lanes.queues = env_.queues;
  lanes.sockets = env_.sockets;
  lanes.listenHost = env_.listenHost;
  // The armed set is kept under its own lock, so the lane queue may ask it directly.
  lanes.isSessionCurrent = [weak](const FileLaneGrant& grant) {
    auto self = weak.lock();
    return self && self->armedClients_.isArmedWith(grant.id, grant.peerControl.lock(), grant.crypto);
  };
  fileLanes_ = FileLaneHost::make(std::move(lanes));
  FileLaneHost::Callbacks laneEvents;
  auto laneMessage = [](HostNetworkService& self, HostClientID client, TavrelMessage&& message) {
    if (self.callbacks_.onFileLaneMessage) return self.callbacks_.onFileLaneMessage(client, std::move(message));
    // File-lane bodies are sealed with the lane's own keys, not the session's.
    if (self.callbacks_.onMessage) self.callbacks_.onMessage(client, message, false);
  };
  laneEvents.onMessage = [weak, laneMessage](HostClientID client, TavrelMessage&& message) {
    if (auto self = weak.lock()) laneMessage(*self, client, std::move(message));
  };
  laneEvents.onChunk = [weak, laneMessage](HostClientID client, SharedFileChunk&& chunk) {
    auto self = weak.lock();
    if (!self) return;
    if (self->callbacks_.onFileLaneChunk) return self->callbacks_.onFileLaneChunk(client, std::move(chunk));
    laneMessage(*self, client, msg::FileChunk{chunk.transferID, chunk.offset, chunk.bytes.toBytes()});
  };
  laneEvents.onClosed = [weak](HostClientID client, const std::vector<Uuid>& open, const std::string& reason) {
    auto self = weak.lock();
    if (self && self->callbacks_.onFileLaneClosed) self->callbacks_.onFileLaneClosed(client, open, reason);
  };
  fileLanes_->setCallbacks(std::move(laneEvents));
}

HostNetworkService::~HostNetworkService() {
  // Whatever thread lets go last, nothing of ours may run again: connections, listener and
  // timers are cancelled before the members go.
  for (auto& [id, peer] : peers_) {
    if (peer->heartbeatTimer) peer->heartbeatTimer->cancel();
    peer->control->cancel();
    if (peer->udpConnection) peer->udpConnection->cancel();
  }
  if (armingSweep_) armingSweep_->cancel();
  // The advertiser delivers its events on the network queue: it goes before the queue does.
  advertiser_.reset();
}

void HostNetworkService::setCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }

void HostNetworkService::requireOffNetworkQueue(const char* operation) const {
  TAVREL_CHECK(!queue_->isCurrent(), std::string("HostNetworkService::") + operation +
                                         " called on the network queue: it would wait for itself");
}

double HostNetworkService::now() const { return queue_->clock().monotonicNow(); }

// --- Advertising and accepting.

void HostNetworkService::start() {
  onQueue([](HostNetworkService& self) { self.advertiser_->start(); });
}

void HostNetworkService::stop() {
  onQueue([](HostNetworkService& self) {
    self.advertiser_->stop();
    std::vector<HostClientID> ids;
    for (const auto& [id, peer] : self.peers_) ids.push_back(id);
    for (const auto& id : ids) self.removePeer(id);
    self.advertiser_->cancelListener();
    self.fileLanes_->stop();
    self.publish(ConnectionState::disconnected());
  });
}

void HostNetworkService::refreshAdvertisement() {
  onQueue([](HostNetworkService& self) { self.advertiser_->refresh(); });
}

void HostNetworkService::setBonjourEndpointID(std::optional<std::string> endpointID) {
  onQueue([endpointID = std::move(endpointID)](HostNetworkService& self) {
    self.advertiser_->setEndpointID(endpointID);
  });
}

void HostNetworkService::setBonjourPairingArmed(bool armed) {
  onQueue([armed](HostNetworkService& self) { self.advertiser_->setPairingArmed(armed); });
}

void HostNetworkService::listenerFailed(const std::string& reason) {
  requireOn(*queue_);
  if (!peers_.empty()) {
    publishConnectionState();
  } else {
    publish(ConnectionState::failed(reason));
  }
}

void HostNetworkService::publishConnectionState() {
  requireOn(*queue_);
  if (!advertiser_->isWanted()) {
    publish(ConnectionState::disconnected());
    return;
  }
  std::vector<std::string> names;
  bool anyReady = false;
  for (const auto& [id, peer] : peers_) {
    names.push_back(peer->peerName);
    anyReady = anyReady || peer->controlPipelineArmed;
  }
  // Byte order of UTF-8 is the order of the Unicode scalar values: no locale rules.
  std::sort(names.begin(), names.end());
  if (!names.empty()) {
    publish(anyReady ? ConnectionState::connected(std::move(names)) : ConnectionState::connecting());
    return;
  }
  if (advertiser_->hasListener() || publishedState_.which() != ConnectionState::Case::failed) {
    publish(ConnectionState::advertising());
  }
}

void HostNetworkService::publish(const ConnectionState& state) {
  if (state == publishedState_) return;
  publishedState_ = state;
  if (callbacks_.onStateChange) callbacks_.onStateChange(state);
}

}  // namespace tavrel
