#include "host/transport/host_network_service.h"

#include <string_view>
#include <utility>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/unicode_text.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/tavrel_network_parameters.h"
#include "platform/net/host_names.h"

namespace tavrel {
namespace {

TcpParameters listenerParameters() {
  const NetworkParameters chosen = TavrelNetworkParameters::tcp(10.0, false);
  return tcpParameters(chosen);
}

}  // namespace

std::string localMacName() {
  if (auto pretty = prettyHostName(); pretty && !pretty->empty()) return *pretty;
  if (auto host = systemHostName(); host && !host->empty()) return *host;
  return "Mac";
}

HostNetworkService::PeerSession::PeerSession(HostClientID id, std::shared_ptr<TcpConnection> control, double now)
    : id(id), control(std::move(control)), connectedAt(now) {}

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
  if (env_.makeAdvertiser) advertiser_ = env_.makeAdvertiser(*queue_);
  if (!advertiser_) advertiser_ = makeServiceAdvertiser(ServiceAdvertiserKind::simulated, *queue_);
  advertiser_->setEventHandler([weak = weak_from_this()](const AdvertiserEvent& event) {
    if (auto self = weak.lock()) self->advertiserEvent(event);
  });
}

HostNetworkService::~HostNetworkService() {
  // Whatever thread lets go last, nothing of ours may run again: connections, listener and
  // timers are cancelled before the members go.
  listenerRestartWorkItem_.cancel();
  if (listener_) listener_->cancel();
  for (auto& [id, peer] : peers_) {
    if (peer->heartbeatTimer) peer->heartbeatTimer->cancel();
    if (peer->armingDeadline) peer->armingDeadline->cancel();
    peer->control->cancel();
    if (peer->udpConnection) peer->udpConnection->cancel();
  }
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
  onQueue([](HostNetworkService& self) {
    self.shouldAdvertise_ = true;
    self.listenerRestartAttempt_ = 0;
    self.cancelListenerRestart();
    self.startListener();
  });
}

void HostNetworkService::stop() {
  onQueue([](HostNetworkService& self) {
    self.shouldAdvertise_ = false;
    self.cancelListenerRestart();
    std::vector<HostClientID> ids;
    for (const auto& [id, peer] : self.peers_) ids.push_back(id);
    for (const auto& id : ids) self.removePeer(id);
    self.cancelListener();
    self.stopFileLanes();
    self.publish(ConnectionState::disconnected());
  });
}

void HostNetworkService::refreshAdvertisement() {
  onQueue([](HostNetworkService& self) { self.reAdvertise(); });
}

void HostNetworkService::setBonjourEndpointID(std::optional<std::string> endpointID) {
  onQueue([endpointID = std::move(endpointID)](HostNetworkService& self) {
    if (self.bonjourEndpointID_ == endpointID) return;
    self.bonjourEndpointID_ = endpointID;
    self.reAdvertise();
  });
}

void HostNetworkService::setBonjourPairingArmed(bool armed) {
  onQueue([armed](HostNetworkService& self) {
    if (self.bonjourPairingArmed_ == armed) return;
    self.bonjourPairingArmed_ = armed;
    self.reAdvertise();
  });
}

void HostNetworkService::cancelListenerRestart() {
  listenerRestartWorkItem_.cancel();
  listenerRestartWorkItem_ = {};
}

void HostNetworkService::cancelListener() {
  if (!listener_) return;
  listener_->cancel();
  listener_.reset();
  listenerPort_ = 0;
  // The advertisement belongs to the listener: it names the listener's port.
  advertiser_->withdraw();
}

void HostNetworkService::startListener() {
  requireOn(*queue_);
  cancelListenerRestart();
  cancelListener();
  TcpListener::Options options;
  options.host = env_.listenHost;
  options.port = 0;
  options.parameters = listenerParameters();
  auto made = env_.sockets->listen(std::move(options));
  if (!made) {
    listenerFailed("Could not start listener: " + made.error().description());
    return;
  }
  auto listener = std::move(*made);
  TcpListener* raw = listener.get();
  listener->setStateHandler([weak = weak_from_this(), raw](TcpListener::State state, const std::optional<NetError>& error) {
    if (auto self = weak.lock()) self->listenerStateChanged(raw, state, error);
  });
  listener->setNewConnectionHandler([weak = weak_from_this()](std::shared_ptr<TcpConnection> connection) {
    if (auto self = weak.lock()) self->acceptConnection(std::move(connection));
  });
  listener->start(*queue_);
  listener_ = std::move(listener);
  listenerPort_ = listener_->port();
  TavrelLogSink::emit("TavrelMac: listening on port %d", listener_->port());
  advertiser_->advertise(makeBonjourService(listener_->port()));
  publishConnectionState();
}

ServiceAdvertisement HostNetworkService::makeBonjourService(std::uint16_t port) const {
  ServiceAdvertisement service;
  service.name = bonjourServiceName();
  service.type = std::string(TavrelConstants::bonjourServiceType);
  service.port = port;
  if (bonjourEndpointID_ && !bonjourEndpointID_->empty()) service.txt["eid"] = *bonjourEndpointID_;
  if (bonjourPairingArmed_) service.txt["pair"] = "1";
  return service;
}

std::string HostNetworkService::bonjourServiceName() const {
  if (env_.customHostDisplayName) {
    if (auto custom = env_.customHostDisplayName()) {
      std::string name = trimmedWhitespace(*custom);
      if (!name.empty()) return name;
    }
  }
  return env_.localMacName();
}

void HostNetworkService::reAdvertise() {
  requireOn(*queue_);
  if (!shouldAdvertise_) return;
  if (!listener_ || listener_->state() == TcpListener::State::cancelled) {
    startListener();
    return;
  }
  advertiser_->advertise(makeBonjourService(listener_->port()));
}

void HostNetworkService::advertiserEvent(const AdvertiserEvent& event) {
  switch (event.kind) {
    case AdvertiserEventKind::registered: {
      const std::string endpoint = event.name + "." + std::string(TavrelConstants::bonjourServiceType) + "." +
                                   (event.domain.empty() ? std::string("local") : event.domain) + ".";
      const std::string eid = bonjourEndpointID_ ? bonjourEndpointID_->substr(0, 10) : std::string("nil");
      TavrelLogSink::emit("TavrelMac: Bonjour registered %@ eid=%@", endpoint, eid);
      break;
    }
    case AdvertiserEventKind::renamed:
      TavrelLogSink::emit("TavrelMac: Bonjour name taken; advertising as %@", event.name);
      break;
    case AdvertiserEventKind::failed:
      TavrelLogSink::emit("TavrelMac: Bonjour registration failed — %@", event.message);
      break;
    case AdvertiserEventKind::daemonUnavailable:
      // The advertiser has said so itself; clients can still dial the address.
      break;
  }
}

void HostNetworkService::listenerStateChanged(TcpListener* listener, TcpListener::State state,
                                              const std::optional<NetError>& error) {
  if (listener != listener_.get()) return;  // a listener already replaced
  switch (state) {
    case TcpListener::State::failed:
      listenerFailed("Listener failed: " + (error ? error->description() : std::string("unknown error")));
      break;
    case TcpListener::State::ready:
      listenerRestartAttempt_ = 0;
      publishConnectionState();
      break;
    case TcpListener::State::setup:
    case TcpListener::State::waiting:
    case TcpListener::State::cancelled:
      break;
  }
}

void HostNetworkService::listenerFailed(const std::string& reason) {
  requireOn(*queue_);
  TavrelLogSink::emit("TavrelMac: listener failure — %@", reason);
  cancelListener();
  if (!peers_.empty()) {
    publishConnectionState();
  } else {
    publish(ConnectionState::failed(reason));
  }
  scheduleListenerRestart(reason);
}

void HostNetworkService::scheduleListenerRestart(const std::string& reason) {
  requireOn(*queue_);
  if (!shouldAdvertise_) return;
  cancelListenerRestart();
  const double delay = std::min(0.5 * static_cast<double>(1 << std::min(listenerRestartAttempt_, 4)), 5.0);
  ++listenerRestartAttempt_;
  TavrelLogSink::emit("TavrelMac: restart listener in %.1fs — %@", delay, reason);
  listenerRestartWorkItem_ = queue_->postAfter(delay, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->shouldAdvertise_) return;
    self->listenerRestartWorkItem_ = {};
    self->startListener();
  });
}

void HostNetworkService::publishConnectionState() {
  requireOn(*queue_);
  if (!shouldAdvertise_) {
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
  if (listener_ || publishedState_.which() != ConnectionState::Case::failed) {
    publish(ConnectionState::advertising());
  }
}

void HostNetworkService::publish(const ConnectionState& state) {
  if (state == publishedState_) return;
  publishedState_ = state;
  if (callbacks_.onStateChange) callbacks_.onStateChange(state);
}

}  // namespace tavrel
