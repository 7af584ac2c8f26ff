// Binding the endpoint for one accept generation, remembering its ports, restarting it, the
// connection ticket and the watch over the home relay.
#include "host/transport/p2p_endpoint_binding.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

namespace {

std::string joinedTexts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

struct BoundEndpoint {
  std::shared_ptr<P2PEndpoint> endpoint;
  std::string source;
};

P2PBindOptions bindOptions(const crypto::SecretBytes& secret, const P2PRelayMode& relayMode,
                           std::shared_ptr<const P2PPreset> preset) {
  P2PBindOptions options;
  options.preset = std::move(preset);
  options.secretKey = secret;
  options.alpns = {std::string(TavrelP2PConstants::alpnString)};
  options.relayMode = relayMode;
  options.datagramSendBufferSize = TavrelP2PConstants::datagramSendBufferSize;
  return options;
}

// Binds on the remembered ports when there are any, else (or when they cannot be had) on
// fresh ones.
Task<P2PResult<BoundEndpoint>> bindWithRememberedPorts(std::shared_ptr<P2PNetwork> network, crypto::SecretBytes secret,
                                                       P2PRelayMode relayMode, std::vector<std::string> remembered) {
  if (!remembered.empty()) {
    auto preset = std::make_shared<P2PEndpointBinding::RememberedPortsPreset>(basePreset(), remembered);
    auto options = bindOptions(secret, relayMode, preset);
    auto bound = co_await network->bind(std::move(options));
    if (bound) co_return BoundEndpoint{*bound, "the remembered ports"};
    TavrelLogSink::emit("TavrelMac:p2p remembered ports %@ unavailable — %@; binding fresh ones",
                        joinedTexts(remembered, " "), bound.error().description());
  }
  auto options = bindOptions(secret, relayMode, basePreset());
  auto bound = co_await network->bind(std::move(options));
  if (!bound) co_return std::unexpected(bound.error());
  co_return BoundEndpoint{*bound, remembered.empty() ? "first bind" : "fresh ports"};
}

}  // namespace

P2PEndpointBinding::P2PEndpointBinding(std::shared_ptr<SerialExecutor> queue, Environment environment,
                                       Callbacks callbacks)
    : queueOwner_(std::move(queue)), queue_(*queueOwner_), environment_(std::move(environment)), callbacks_(std::move(callbacks)) {}

P2PEndpointBinding::~P2PEndpointBinding() {
  acceptTask_.cancel();
  restartWorkItem_.cancel();
}

void P2PEndpointBinding::start() {
  requireOn(queue_);
  shouldAccept_ = true;
  restartWorkItem_.cancel();
  restartWorkItem_ = {};
  restartAttempt_ = 0;
  acceptTask_.cancel();
  const std::uint64_t generation = ++acceptGeneration_;
  acceptTask_ = spawn(queue_, bindEndpoint(weak_from_this(), generation));
}

void P2PEndpointBinding::stop() {
  requireOn(queue_);
  shouldAccept_ = false;
  restartWorkItem_.cancel();
  restartWorkItem_ = {};
  restartAttempt_ = 0;
  resetRelayTracking();
  acceptTask_.cancel();
  acceptTask_ = {};
  ++acceptGeneration_;
  if (callbacks_.onClientsEnd) callbacks_.onClientsEnd("Remote stopped");
  auto endpoint = std::exchange(endpoint_, nullptr);
  localEndpointID_.reset();
  setState(ConnectionState::disconnected());
  if (endpoint) spawn(queue_, endpoint->close());
}

bool P2PEndpointBinding::accepting() const {
  requireOn(queue_);
  return shouldAccept_;
}

bool P2PEndpointBinding::isAccepting(std::uint64_t generation) const {
  requireOn(queue_);
  return shouldAccept_ && generation == acceptGeneration_;
}

const std::shared_ptr<P2PEndpoint>& P2PEndpointBinding::endpoint() const {
  requireOn(queue_);
  return endpoint_;
}

const std::optional<std::string>& P2PEndpointBinding::localEndpointID() const {
  requireOn(queue_);
  return localEndpointID_;
}

RelayReach P2PEndpointBinding::relayReach() const {
  requireOn(queue_);
  return relayReach_;
}

void P2PEndpointBinding::setState(ConnectionState state) {
  requireOn(queue_);
  if (callbacks_.onStateChange) callbacks_.onStateChange(std::move(state));
}

void P2PEndpointBinding::RememberedPortsPreset::apply(P2PEndpointBuilder& builder) const {
  base->apply(builder);
  for (const auto& address : addresses) {
    const auto asked = builder.bindAddress(address);
    if (!asked)
      TavrelLogSink::emit("TavrelMac:p2p remembered socket %@ rejected — %@", address, asked.error().description());
  }
}

Task<void> P2PEndpointBinding::bindEndpoint(std::weak_ptr<P2PEndpointBinding> weak, std::uint64_t generation) {
  auto self = weak.lock();
  if (!self || !self->shouldAccept_ || generation != self->acceptGeneration_) co_return;

  std::vector<std::string> urls;
  const auto relays = self->environment_.relays ? self->environment_.relays() : std::vector<RelayEndpoint>{};
  for (const auto& relay : relays) urls.push_back(relay.url);
  TavrelLogSink::emit("TavrelMac:p2p relay map = %@", urls.empty() ? std::string("none") : joinedTexts(urls, ", "));

  auto secret = self->environment_.loadNodeSecret
                    ? self->environment_.loadNodeSecret()
                    : std::expected<crypto::SecretBytes, std::string>(std::unexpected("no node secret"));
  std::optional<std::string> failure;
  P2PResult<P2PRelayMode> relayMode = self->customRelayMode();
  if (!secret) {
    failure = secret.error();
  } else if (!relayMode) {
    failure = relayMode.error().description();
  }
  if (failure) {
    TavrelLogSink::emit("TavrelMac:p2p bind failed — %@", *failure);
    self->bindFailed(generation, *failure);
    co_return;
  }
  auto network = self->environment_.network;
  auto remembered =
      self->environment_.loadBoundSockets ? self->environment_.loadBoundSockets() : std::vector<std::string>{};
  self.reset();

  auto bound =
      co_await bindWithRememberedPorts(network, std::move(*secret), std::move(*relayMode), std::move(remembered));
  self = weak.lock();
  if (!bound) {
    TavrelLogSink::emit("TavrelMac:p2p bind failed — %@", bound.error().description());
    if (self) self->bindFailed(generation, bound.error().description());
    co_return;
  }
  auto endpoint = bound->endpoint;
  if (!self) {
    co_await endpoint->close();
    co_return;
  }
  self->rememberBoundSockets(*endpoint, bound->source);
  if (!self->adoptEndpoint(endpoint, endpoint->id(), generation)) {
    TavrelLogSink::emit("TavrelMac:p2p bind finished for a binding already replaced — closed, not kept");
    self.reset();
    co_await endpoint->close();
    co_return;
  }
  TavrelLogSink::emit("TavrelMac:p2p bound endpoint=%@", std::string(endpoint->shortID()));

  const CancellationToken token = co_await currentToken();
  TaskHandle deadline = spawn(self->queue_, directOnlyDeadline(weak, endpoint), token);
  TaskHandle online = spawn(self->queue_, onlineWatch(weak, endpoint, false), token);
  self.reset();

  co_await acceptLoop(weak, endpoint, generation);

  const bool cancelled = co_await currentCancelled();
  self = weak.lock();
  if (self && self->shouldAccept_ && !cancelled && generation == self->acceptGeneration_) {
    TavrelLogSink::emit("TavrelMac:p2p accept loop ended — scheduling restart");
    self->queue_.post([weak] {
      if (auto binding = weak.lock()) binding->acceptLoopEnded();
    });
  }
  deadline.cancel();
  online.cancel();
}

P2PResult<P2PRelayMode> P2PEndpointBinding::customRelayMode() const {
  requireOn(queue_);
  P2PRelayMap map;
  const auto relays = environment_.relays ? environment_.relays() : std::vector<RelayEndpoint>{};
  for (const auto& relay : relays) {
    auto inserted = map.insert(P2PRelay{relay.url, relay.quicPort, relay.authToken});
    if (!inserted) return std::unexpected(inserted.error());
  }
  return P2PRelayMode::customMap(std::move(map));
}

void P2PEndpointBinding::rememberBoundSockets(const P2PEndpoint& endpoint, std::string_view source) {
  requireOn(queue_);
  // Stored as wildcards (the ports are what a later bind asks for again); logged as bound, so
  // that a socket bound to one address is not said to listen on every one.
  std::vector<std::string> made;
  std::vector<std::string> bound;
  for (const auto& text : endpoint.boundSockets()) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size()) continue;
    const std::string_view digits = std::string_view(text).substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) continue;
    made.push_back((text.starts_with('[') ? "[::]:" : "0.0.0.0:") + std::to_string(port));
    bound.push_back(text);
  }
  TavrelLogSink::emit("TavrelMac:p2p bound sockets %@ (%@)", joinedTexts(bound, " "), std::string(source));
  if (!made.empty() && environment_.storeBoundSockets) environment_.storeBoundSockets(made);
}

bool P2PEndpointBinding::adoptEndpoint(std::shared_ptr<P2PEndpoint> endpoint, std::string endpointID,
                                       std::uint64_t generation) {
  requireOn(queue_);
  if (!shouldAccept_ || generation != acceptGeneration_) return false;
  endpoint_ = std::move(endpoint);
  localEndpointID_ = std::move(endpointID);
  restartAttempt_ = 0;
  hasPublishedTicket_ = false;
  startRelayWatch();
  setState(ConnectionState::advertising());
  return true;
}

void P2PEndpointBinding::bindFailed(std::uint64_t generation, const std::string& error) {
  requireOn(queue_);
  if (generation != acceptGeneration_) return;
  setState(ConnectionState::failed("P2P bind failed: " + error));
  if (shouldAccept_) scheduleRestart("bind failed");
}

void P2PEndpointBinding::acceptLoopEnded() {
  requireOn(queue_);
  setState(ConnectionState::failed("P2P accept ended — retrying…"));
  scheduleRestart("accept ended");
}

void P2PEndpointBinding::scheduleRestart(const std::string& reason) {
  requireOn(queue_);
  if (!shouldAccept_) return;
  restartWorkItem_.cancel();
  const double delay =
      std::min(0.5 * std::pow(2.0, static_cast<double>(std::min<std::int64_t>(restartAttempt_, 4))), 5.0);
  ++restartAttempt_;
  TavrelLogSink::emit("TavrelMac:p2p restart in %.1fs (attempt %d) — %@", delay, restartAttempt_, reason);
  restartWorkItem_ = queue_.postAfter(delay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->performRestart();
  });
}

void P2PEndpointBinding::performRestart() {
  requireOn(queue_);
  if (!shouldAccept_) return;
  restartWorkItem_ = {};
  acceptTask_.cancel();
  acceptTask_ = {};
  resetRelayTracking();
  auto old = std::exchange(endpoint_, nullptr);
  if (callbacks_.onClientsEnd) callbacks_.onClientsEnd("P2P restart");
  const std::uint64_t generation = ++acceptGeneration_;
  acceptTask_ = spawn(queue_, closeThenBind(weak_from_this(), std::move(old), generation));
}

Task<void> P2PEndpointBinding::closeThenBind(std::weak_ptr<P2PEndpointBinding> weak, std::shared_ptr<P2PEndpoint> old,
                                             std::uint64_t generation) {
  if (old) co_await old->close();
  if (weak.expired()) co_return;
  co_await bindEndpoint(weak, generation);
}

Task<void> P2PEndpointBinding::acceptLoop(std::weak_ptr<P2PEndpointBinding> weak, std::shared_ptr<P2PEndpoint> endpoint,
                                          std::uint64_t generation) {
  while (true) {
    const bool cancelledBefore = co_await currentCancelled();
    if (cancelledBefore) co_return;
    {
      auto self = weak.lock();
      if (!self || !self->shouldAccept_) co_return;
    }
    auto incoming = co_await endpoint->acceptNext();
    const bool cancelled = co_await currentCancelled();
    if (cancelled) co_return;
    if (!incoming) {
      TavrelLogSink::emit("TavrelMac:p2p acceptNext returned nil");
      co_return;
    }
    auto self = weak.lock();
    if (!self) co_return;
    if (self->callbacks_.onIncoming) self->callbacks_.onIncoming(std::move(incoming), generation);
  }
}

Task<void> P2PEndpointBinding::directOnlyDeadline(std::weak_ptr<P2PEndpointBinding> weak,
                                                  std::shared_ptr<P2PEndpoint> endpoint) {
  co_await sleep(TavrelP2PConstants::ticketRelayGrace);
  const bool cancelled = co_await currentCancelled();
  if (cancelled) co_return;
  if (auto self = weak.lock()) self->publishDirectOnlyTicketIfNeeded(endpoint);
}

Task<void> P2PEndpointBinding::onlineWatch(std::weak_ptr<P2PEndpointBinding> weak,
                                           std::shared_ptr<P2PEndpoint> endpoint, bool recheck) {
  auto online = co_await endpoint->online();
  const bool cancelled = co_await currentCancelled();
  if (cancelled || !online) co_return;
  auto self = weak.lock();
  if (!self) co_return;
  if (recheck) {
    self->relayRecheckAnswered(endpoint);
  } else {
    TavrelLogSink::emit("TavrelMac:p2p online");
    self->endpointOnline(endpoint);
  }
}

void P2PEndpointBinding::startRelayWatch() {
  requireOn(queue_);
  const std::uint64_t generation = ++bindingGeneration_;
  setRelayReach(RelayReach::waiting);
  queue_.postAfter(TavrelP2PConstants::relayReachGrace, [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->relayWatchExpired(generation);
  });
}

void P2PEndpointBinding::relayWatchExpired(std::uint64_t generation) {
  requireOn(queue_);
  if (generation != bindingGeneration_ || !shouldAccept_ || relayReach_ != RelayReach::waiting) return;
  if (noteRelayRefusal()) return;
  TavrelLogSink::emit("TavrelMac:p2p no relay %.0fs after bind — Remote can’t be reached from away",
                      TavrelP2PConstants::relayReachGrace);
  setRelayReach(RelayReach::unreachable);
}

bool P2PEndpointBinding::noteRelayRefusal() {
  requireOn(queue_);
  const auto refusal = endpoint_ ? endpoint_->relayRefusal() : std::nullopt;
  if (!refusal) return false;
  if (relayReach_ != RelayReach::refused) {
    TavrelLogSink::emit("TavrelMac:p2p the relay refused this host's token (%@) — no connection code offered",
                        *refusal);
  }
  setRelayReach(RelayReach::refused);
  return true;
}

void P2PEndpointBinding::publishDirectOnlyTicketIfNeeded(const std::shared_ptr<P2PEndpoint>& endpoint) {
  requireOn(queue_);
  if (!shouldAccept_ || hasPublishedTicket_) return;
  // A ticket naming no relay would put a code on the screen that no device away can use.
  if (endpoint == endpoint_ && noteRelayRefusal()) return;
  // Without a relay set there is no pairing code to offer; the host says so as it starts.
  if (!environment_.relays || environment_.relays().empty()) return;
  TavrelLogSink::emit("TavrelMac:p2p no relay after %.0fs — publishing a direct-only ticket",
                      TavrelP2PConstants::ticketRelayGrace);
  publishTicket(endpoint);
}

void P2PEndpointBinding::endpointOnline(const std::shared_ptr<P2PEndpoint>& endpoint) {
  requireOn(queue_);
  if (!shouldAccept_ || endpoint != endpoint_) return;
  setRelayReach(RelayReach::reached);
  publishTicket(endpoint);
  startTicketRefresh(endpoint);
}

void P2PEndpointBinding::setRelayReach(RelayReach reach) {
  requireOn(queue_);
  if (reach == relayReach_) return;
  if ((relayReach_ == RelayReach::unreachable || relayReach_ == RelayReach::refused) && reach == RelayReach::reached)
    TavrelLogSink::emit("TavrelMac:p2p relay reached after all");
  relayReach_ = reach;
  if (callbacks_.onRelayReachChanged) callbacks_.onRelayReachChanged(reach);
}

void P2PEndpointBinding::publishTicket(const std::shared_ptr<P2PEndpoint>& endpoint) {
  requireOn(queue_);
  const P2PEndpointAddress read = endpoint->address();
  P2PEndpointAddress kept{read.id, read.relayURL, {}};
  for (const auto& address : read.directAddresses) {
    if (TavrelP2PConstants::isTicketableDirectAddress(address)) kept.directAddresses.push_back(address);
  }
  if (!kept.relayURL && kept.directAddresses.empty()) {
    if (!hasPublishedTicket_) {
      TavrelLogSink::emit("TavrelMac:p2p no relay and none of %d addresses a phone could dial — no pairing code offered",
                          read.directAddresses.size());
    }
    return;
  }
  const auto ticket = P2PTicket::make(kept);
  if (!ticket) {
    TavrelLogSink::emit("TavrelMac:p2p ticket refresh failed — %@", ticket.error().description());
    return;
  }
  const std::optional<std::string> pathHint = kept.relayURL ? "relay" : "direct";
  if (kept.directAddresses.size() < read.directAddresses.size()) {
    TavrelLogSink::emit("TavrelMac:p2p ticket %d/%d addresses, %d chars", kept.directAddresses.size(),
                        read.directAddresses.size(), ticket->size());
  }
  const auto label = kept.relayURL ? TavrelP2PConstants::relayShortLabel(*kept.relayURL) : std::nullopt;
  if (!hasPublishedTicket_ || kept.relayURL != lastTicketRelay_) {
    TavrelLogSink::emit("TavrelMac:p2p ticket published relay=%@ addresses=%d", label.value_or("NONE"),
                        kept.directAddresses.size());
  }
  lastTicketRelay_ = kept.relayURL;
  hasPublishedTicket_ = true;
  if (callbacks_.onTicketUpdated) callbacks_.onTicketUpdated(*ticket, pathHint);
  std::vector<std::string> relays;
  if (kept.relayURL) relays.push_back(*kept.relayURL);
  if (relays != homeRelays_) {
    homeRelays_ = relays;
    TavrelLogSink::emit("TavrelMac:p2p home relay → %@", label.value_or("none"));
    if (callbacks_.onHomeRelaysChanged) callbacks_.onHomeRelaysChanged(homeRelays_);
  }
}

void P2PEndpointBinding::startTicketRefresh(const std::shared_ptr<P2PEndpoint>& endpoint) {
  requireOn(queue_);
  if (ticketRefreshTimer_) ticketRefreshTimer_->cancel();
  ticketRefreshTimer_ = std::make_unique<RepeatingTimer>(queue_);
  ticketRefreshTimer_->schedule(TavrelP2PConstants::ticketRefreshInterval, TavrelP2PConstants::ticketRefreshInterval,
                                [weak = weak_from_this(), endpoint = std::weak_ptr<P2PEndpoint>(endpoint)] {
                                  auto self = weak.lock();
                                  auto current = endpoint.lock();
                                  if (!self || !current) return;
                                  self->publishTicket(current);
                                  self->recheckRelay("ticket refresh");
                                });
}

void P2PEndpointBinding::recheckRelay(const std::string& reason) {
  requireOn(queue_);
  if (!shouldAccept_ || !endpoint_) return;
  if (relayRecheckEndpoint_ == endpoint_) return;  // a recheck of it is still in flight
  relayRecheckEndpoint_ = endpoint_;
  const std::uint64_t token = ++relayRecheckToken_;
  queue_.postAfter(TavrelP2PConstants::relayRecheckPatience,
                   [weak = weak_from_this(), endpoint = std::weak_ptr<P2PEndpoint>(endpoint_), token, reason] {
                     auto self = weak.lock();
                     auto current = endpoint.lock();
                     if (self && current) self->relayRecheckExpired(current, token, reason);
                   });
  spawn(queue_, onlineWatch(weak_from_this(), endpoint_, true));
}

void P2PEndpointBinding::relayRecheckExpired(const std::shared_ptr<P2PEndpoint>& endpoint, std::uint64_t token,
                                             const std::string& reason) {
  requireOn(queue_);
  if (!shouldAccept_ || endpoint != endpoint_ || endpoint != relayRecheckEndpoint_ || token != relayRecheckToken_ ||
      relayReach_ != RelayReach::reached) {
    return;
  }
  TavrelLogSink::emit("TavrelMac:p2p relay did not answer a recheck (%@) in %.0fs — waiting on it again", reason,
                      TavrelP2PConstants::relayRecheckPatience);
  startRelayWatch();
}

void P2PEndpointBinding::relayRecheckAnswered(const std::shared_ptr<P2PEndpoint>& endpoint) {
  requireOn(queue_);
  if (relayRecheckEndpoint_ == endpoint) relayRecheckEndpoint_.reset();
  if (shouldAccept_ && endpoint == endpoint_) setRelayReach(RelayReach::reached);
}

void P2PEndpointBinding::resetRelayTracking() {
  requireOn(queue_);
  if (ticketRefreshTimer_) ticketRefreshTimer_->cancel();
  ticketRefreshTimer_.reset();
  homeRelays_.clear();
  ++bindingGeneration_;
  setRelayReach(RelayReach::waiting);
}

}  // namespace tavrel
