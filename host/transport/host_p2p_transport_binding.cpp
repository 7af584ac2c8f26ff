// Binding the endpoint for one accept generation, remembering its ports, and restarting it.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/transport/host_p2p_transport.h"

namespace tavrel {

namespace {

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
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
    auto preset = std::make_shared<HostP2PTransport::RememberedPortsPreset>(basePreset(), remembered);
    auto options = bindOptions(secret, relayMode, preset);
    auto bound = co_await network->bind(std::move(options));
    if (bound) co_return BoundEndpoint{*bound, "the remembered ports"};
    TavrelLogSink::emit("TavrelMac:p2p remembered ports %@ unavailable — %@; binding fresh ones", joined(remembered, " "),
                        bound.error().description());
  }
  auto options = bindOptions(secret, relayMode, basePreset());
  auto bound = co_await network->bind(std::move(options));
  if (!bound) co_return std::unexpected(bound.error());
  co_return BoundEndpoint{*bound, remembered.empty() ? "first bind" : "fresh ports"};
}

}  // namespace

void HostP2PTransport::RememberedPortsPreset::apply(P2PEndpointBuilder& builder) const {
  base->apply(builder);
  for (const auto& address : addresses) {
    const auto asked = builder.bindAddress(address);
    if (!asked) TavrelLogSink::emit("TavrelMac:p2p remembered socket %@ rejected — %@", address, asked.error().description());
  }
}

Task<void> HostP2PTransport::bindEndpoint(std::weak_ptr<HostP2PTransport> weak, std::uint64_t generation) {
  auto self = weak.lock();
  if (!self || !self->shouldAccept_ || generation != self->acceptGeneration_) co_return;

  std::vector<std::string> urls;
  const auto relays = self->environment_.relays ? self->environment_.relays() : std::vector<RelayEndpoint>{};
  for (const auto& relay : relays) urls.push_back(relay.url);
  TavrelLogSink::emit("TavrelMac:p2p relay map = %@", joined(urls, ", "));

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
  auto remembered = self->environment_.loadBoundSockets ? self->environment_.loadBoundSockets() : std::vector<std::string>{};
  self.reset();

  auto bound = co_await bindWithRememberedPorts(network, std::move(*secret), std::move(*relayMode), std::move(remembered));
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
  TaskHandle deadline = spawn(*self->queue_, directOnlyDeadline(weak, endpoint), token);
  TaskHandle online = spawn(*self->queue_, onlineWatch(weak, endpoint, false), token);
  self.reset();

  co_await acceptLoop(weak, endpoint, generation);

  const bool cancelled = co_await currentCancelled();
  self = weak.lock();
  if (self && self->shouldAccept_ && !cancelled && generation == self->acceptGeneration_) {
    TavrelLogSink::emit("TavrelMac:p2p accept loop ended — scheduling restart");
    self->queue_->post([weak] {
      if (auto transport = weak.lock()) transport->acceptLoopEnded();
    });
  }
  deadline.cancel();
  online.cancel();
}

P2PResult<P2PRelayMode> HostP2PTransport::customRelayMode() const {
  P2PRelayMap map;
  const auto relays = environment_.relays ? environment_.relays() : std::vector<RelayEndpoint>{};
  for (const auto& relay : relays) {
    auto inserted = map.insert(P2PRelay{relay.url, relay.quicPort, relay.authToken});
    if (!inserted) return std::unexpected(inserted.error());
  }
  return P2PRelayMode::customMap(std::move(map));
}

void HostP2PTransport::rememberBoundSockets(const P2PEndpoint& endpoint, std::string_view source) {
  std::vector<std::string> made;
  for (const auto& text : endpoint.boundSockets()) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size()) continue;
    const std::string_view digits = std::string_view(text).substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) continue;
    made.push_back((text.starts_with('[') ? "[::]:" : "0.0.0.0:") + std::to_string(port));
  }
  TavrelLogSink::emit("TavrelMac:p2p bound sockets %@ (%@)", joined(made, " "), std::string(source));
  if (!made.empty() && environment_.storeBoundSockets) environment_.storeBoundSockets(made);
}

bool HostP2PTransport::adoptEndpoint(std::shared_ptr<P2PEndpoint> endpoint, std::string endpointID,
                                     std::uint64_t generation) {
  requireOn(*queue_);
  if (!shouldAccept_ || generation != acceptGeneration_) return false;
  endpoint_ = std::move(endpoint);
  localEndpointID_ = std::move(endpointID);
  restartAttempt_ = 0;
  hasPublishedTicket_ = false;
  startRelayWatch();
  setPublishedState(ConnectionState::advertising());
  return true;
}

void HostP2PTransport::bindFailed(std::uint64_t generation, const std::string& error) {
  if (generation != acceptGeneration_) return;
  setPublishedState(ConnectionState::failed("P2P bind failed: " + error));
  if (shouldAccept_) scheduleRestart("bind failed");
}

void HostP2PTransport::acceptLoopEnded() {
  setPublishedState(ConnectionState::failed("P2P accept ended — retrying…"));
  scheduleRestart("accept ended");
}

void HostP2PTransport::scheduleRestart(const std::string& reason) {
  if (!shouldAccept_) return;
  restartWorkItem_.cancel();
  const double delay = std::min(0.5 * std::pow(2.0, static_cast<double>(std::min<std::int64_t>(restartAttempt_, 4))), 5.0);
  ++restartAttempt_;
  TavrelLogSink::emit("TavrelMac:p2p restart in %.1fs (attempt %d) — %@", delay, restartAttempt_, reason);
  restartWorkItem_ = queue_->postAfter(delay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->performRestart();
  });
}

void HostP2PTransport::performRestart() {
  if (!shouldAccept_) return;
  restartWorkItem_ = {};
  acceptTask_.cancel();
  acceptTask_ = {};
  resetRelayTracking();
  auto old = std::exchange(endpoint_, nullptr);
  std::vector<HostClientID> clients;
  for (const auto& [id, peer] : peers_) clients.push_back(id);
  for (const auto& id : clients) dropPeer(id, "P2P restart");
  const std::uint64_t generation = ++acceptGeneration_;
  acceptTask_ = spawn(*queue_, closeThenBind(weak_from_this(), std::move(old), generation));
}

Task<void> HostP2PTransport::closeThenBind(std::weak_ptr<HostP2PTransport> weak, std::shared_ptr<P2PEndpoint> old,
                                           std::uint64_t generation) {
  if (old) co_await old->close();
  if (weak.expired()) co_return;
  co_await bindEndpoint(weak, generation);
}

}  // namespace tavrel
