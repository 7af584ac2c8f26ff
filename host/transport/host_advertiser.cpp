#include "host/transport/host_advertiser.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/unicode_text.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/tavrel_network_parameters.h"

namespace tavrel {
namespace {

TcpParameters listenerParameters() {
  const NetworkParameters chosen = TavrelNetworkParameters::tcp(10.0, false);
  return tcpParameters(chosen);
}

}  // namespace

std::shared_ptr<HostAdvertiser> HostAdvertiser::make(Environment environment) {
  std::shared_ptr<HostAdvertiser> made(new HostAdvertiser(std::move(environment)));
  made->setUp();
  return made;
}

HostAdvertiser::HostAdvertiser(Environment environment)
    : env_(std::move(environment)), wantedPort_(env_.preferredPort) {
  TAVREL_CHECK(env_.queue && env_.sockets && env_.localMacName, "HostAdvertiser needs a queue, sockets and a name");
}

void HostAdvertiser::setUp() {
  if (env_.makeAdvertiser) advertiser_ = env_.makeAdvertiser(*env_.queue);
  if (!advertiser_) advertiser_ = makeServiceAdvertiser(ServiceAdvertiserKind::simulated, *env_.queue);
  advertiser_->setEventHandler([weak = weak_from_this()](const AdvertiserEvent& event) {
    if (auto self = weak.lock()) self->advertiserEvent(event);
  });
}

HostAdvertiser::~HostAdvertiser() {
  restartWorkItem_.cancel();
  if (listener_) listener_->cancel();
}

void HostAdvertiser::setCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }

void HostAdvertiser::start() {
  requireOn(*env_.queue);
  shouldAdvertise_ = true;
  restartAttempt_ = 0;
  cancelRestart();
  startListener();
}

void HostAdvertiser::stop() {
  requireOn(*env_.queue);
  shouldAdvertise_ = false;
  cancelRestart();
}

void HostAdvertiser::refresh() {
  requireOn(*env_.queue);
  if (!shouldAdvertise_) return;
  if (!listener_ || listener_->state() == TcpListener::State::cancelled) {
    startListener();
    return;
  }
  advertiser_->advertise(makeBonjourService(listener_->port()));
}

void HostAdvertiser::setEndpointID(std::optional<std::string> endpointID) {
  if (endpointID_ == endpointID) return;
  endpointID_ = std::move(endpointID);
  refresh();
}

void HostAdvertiser::setPairingArmed(bool armed) {
  if (pairingArmed_ == armed) return;
  pairingArmed_ = armed;
  refresh();
}

void HostAdvertiser::restartIfDown(const std::string& reason) {
  if (!listener_ && shouldAdvertise_) scheduleRestart(reason);
}

void HostAdvertiser::cancelRestart() {
  restartWorkItem_.cancel();
  restartWorkItem_ = {};
}

void HostAdvertiser::cancelListener() {
  if (!listener_) return;
  listener_->cancel();
  listener_.reset();
  port_ = 0;
  // The advertisement belongs to the listener: it names the listener's port.
  advertiser_->withdraw();
}

void HostAdvertiser::startListener() {
  requireOn(*env_.queue);
  cancelRestart();
  cancelListener();
  TcpListener::Options options;
  options.host = env_.listenHost;
  options.port = wantedPort_;
  options.parameters = listenerParameters();
  auto made = env_.sockets->listen(options);
  if (!made && wantedPort_ != 0) {
    TavrelLogSink::emit("TavrelMac: port %d is taken (%@) — listening on another", static_cast<int>(wantedPort_),
                        made.error().description());
    options.port = 0;
    made = env_.sockets->listen(std::move(options));
  }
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
    auto self = weak.lock();
    if (self && self->callbacks_.onConnection) self->callbacks_.onConnection(std::move(connection));
  });
  listener->start(*env_.queue);
  listener_ = std::move(listener);
  port_ = listener_->port();
  wantedPort_ = listener_->port();
  TavrelLogSink::emit("TavrelMac: listening on port %d", listener_->port());
  if (env_.onPortChosen) env_.onPortChosen(listener_->port());
  advertiser_->advertise(makeBonjourService(listener_->port()));
  if (callbacks_.onListening) callbacks_.onListening();
}

ServiceAdvertisement HostAdvertiser::makeBonjourService(std::uint16_t port) const {
  ServiceAdvertisement service;
  service.name = bonjourServiceName();
  service.type = std::string(TavrelConstants::bonjourServiceType);
  service.port = port;
  if (endpointID_ && !endpointID_->empty()) service.txt["eid"] = *endpointID_;
  if (pairingArmed_) service.txt["pair"] = "1";
  return service;
}

std::string HostAdvertiser::bonjourServiceName() const {
  if (env_.customHostDisplayName) {
    if (auto custom = env_.customHostDisplayName()) {
      std::string name = trimmedWhitespace(*custom);
      if (!name.empty()) return name;
    }
  }
  return env_.localMacName();
}

void HostAdvertiser::advertiserEvent(const AdvertiserEvent& event) {
  switch (event.kind) {
    case AdvertiserEventKind::registered: {
      const std::string endpoint = event.name + "." + std::string(TavrelConstants::bonjourServiceType) + "." +
                                   (event.domain.empty() ? std::string("local") : event.domain) + ".";
      const std::string eid = endpointID_ ? endpointID_->substr(0, 10) : std::string("nil");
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

void HostAdvertiser::listenerStateChanged(TcpListener* listener, TcpListener::State state,
                                          const std::optional<NetError>& error) {
  if (listener != listener_.get()) return;  // a listener already replaced
  switch (state) {
    case TcpListener::State::failed:
      listenerFailed("Listener failed: " + (error ? error->description() : std::string("unknown error")));
      break;
    case TcpListener::State::ready:
      restartAttempt_ = 0;
      if (callbacks_.onListening) callbacks_.onListening();
      break;
    case TcpListener::State::setup:
    case TcpListener::State::waiting:
    case TcpListener::State::cancelled:
      break;
  }
}

void HostAdvertiser::listenerFailed(const std::string& reason) {
  requireOn(*env_.queue);
  TavrelLogSink::emit("TavrelMac: listener failure — %@", reason);
  cancelListener();
  if (callbacks_.onFailed) callbacks_.onFailed(reason);
  scheduleRestart(reason);
}

void HostAdvertiser::scheduleRestart(const std::string& reason) {
  requireOn(*env_.queue);
  if (!shouldAdvertise_) return;
  cancelRestart();
  const double delay = std::min(0.5 * static_cast<double>(1 << std::min(restartAttempt_, 4)), 5.0);
  ++restartAttempt_;
  TavrelLogSink::emit("TavrelMac: restart listener in %.1fs — %@", delay, reason);
  restartWorkItem_ = env_.queue->postAfter(delay, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->shouldAdvertise_) return;
    self->restartWorkItem_ = {};
    self->startListener();
  });
}

}  // namespace tavrel
