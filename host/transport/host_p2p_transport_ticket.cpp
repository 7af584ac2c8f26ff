// The connection ticket and the watch over the home relay.
#include "core/logging/tavrel_log_sink.h"
#include "host/transport/host_p2p_transport.h"

namespace tavrel {

Task<void> HostP2PTransport::directOnlyDeadline(std::weak_ptr<HostP2PTransport> weak, std::shared_ptr<P2PEndpoint> endpoint) {
  co_await sleep(TavrelP2PConstants::ticketRelayGrace);
  const bool cancelled = co_await currentCancelled();
  if (cancelled) co_return;
  if (auto self = weak.lock()) self->publishDirectOnlyTicketIfNeeded(endpoint);
}

Task<void> HostP2PTransport::onlineWatch(std::weak_ptr<HostP2PTransport> weak, std::shared_ptr<P2PEndpoint> endpoint,
                                         bool recheck) {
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

void HostP2PTransport::startRelayWatch() {
  const std::uint64_t generation = ++bindingGeneration_;
  setRelayReach(RelayReach::waiting);
  queue_->postAfter(TavrelP2PConstants::relayReachGrace, [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->relayWatchExpired(generation);
  });
}

void HostP2PTransport::relayWatchExpired(std::uint64_t generation) {
  if (generation != bindingGeneration_ || !shouldAccept_ || relayReach_ != RelayReach::waiting) return;
  if (noteRelayRefusal()) return;
  TavrelLogSink::emit("TavrelMac:p2p no relay %.0fs after bind — Remote can’t be reached from away",
                      TavrelP2PConstants::relayReachGrace);
  setRelayReach(RelayReach::unreachable);
}

bool HostP2PTransport::noteRelayRefusal() {
  const auto refusal = endpoint_ ? endpoint_->relayRefusal() : std::nullopt;
  if (!refusal) return false;
  if (relayReach_ != RelayReach::refused) {
    TavrelLogSink::emit("TavrelMac:p2p the relay refused this host's token (%@) — no connection code offered",
                        *refusal);
  }
  setRelayReach(RelayReach::refused);
  return true;
}

void HostP2PTransport::publishDirectOnlyTicketIfNeeded(const std::shared_ptr<P2PEndpoint>& endpoint) {
  if (!shouldAccept_ || hasPublishedTicket_) return;
  // A ticket naming no relay would put a code on the screen that no device away can use.
  if (endpoint == endpoint_ && noteRelayRefusal()) return;
  TavrelLogSink::emit("TavrelMac:p2p no relay after %.0fs — publishing a direct-only ticket",
                      TavrelP2PConstants::ticketRelayGrace);
  publishTicket(endpoint);
}

void HostP2PTransport::endpointOnline(const std::shared_ptr<P2PEndpoint>& endpoint) {
  if (!shouldAccept_ || endpoint != endpoint_) return;
  setRelayReach(RelayReach::reached);
  publishTicket(endpoint);
  startTicketRefresh(endpoint);
}

void HostP2PTransport::setRelayReach(RelayReach reach) {
  if (reach == relayReach_) return;
  if ((relayReach_ == RelayReach::unreachable || relayReach_ == RelayReach::refused) && reach == RelayReach::reached)
    TavrelLogSink::emit("TavrelMac:p2p relay reached after all");
  relayReach_ = reach;
  if (callbacks_.onRelayReachChanged) callbacks_.onRelayReachChanged(reach);
}

void HostP2PTransport::publishTicket(const std::shared_ptr<P2PEndpoint>& endpoint) {
  const P2PEndpointAddress read = endpoint->address();
  P2PEndpointAddress kept{read.id, read.relayURL, {}};
  for (const auto& address : read.directAddresses) {
    if (TavrelP2PConstants::isTicketableDirectAddress(address)) kept.directAddresses.push_back(address);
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

void HostP2PTransport::startTicketRefresh(const std::shared_ptr<P2PEndpoint>& endpoint) {
  if (ticketRefreshTimer_) ticketRefreshTimer_->cancel();
  ticketRefreshTimer_ = std::make_unique<RepeatingTimer>(*queue_);
  ticketRefreshTimer_->schedule(TavrelP2PConstants::ticketRefreshInterval, TavrelP2PConstants::ticketRefreshInterval,
                                [weak = weak_from_this(), endpoint = std::weak_ptr<P2PEndpoint>(endpoint)] {
                                  auto self = weak.lock();
                                  auto current = endpoint.lock();
                                  if (!self || !current) return;
                                  self->publishTicket(current);
                                  self->recheckRelayOnQueue("ticket refresh");
                                });
}

void HostP2PTransport::recheckRelay(std::string reason) {
  queue_->post([weak = weak_from_this(), reason = std::move(reason)] {
    if (auto self = weak.lock()) self->recheckRelayOnQueue(reason);
  });
}

void HostP2PTransport::recheckRelayOnQueue(const std::string& reason) {
  if (!shouldAccept_ || !endpoint_) return;
  if (relayRecheckEndpoint_ == endpoint_) return;  // a recheck of it is still in flight
  relayRecheckEndpoint_ = endpoint_;
  const std::uint64_t token = ++relayRecheckToken_;
  queue_->postAfter(TavrelP2PConstants::relayRecheckPatience,
                    [weak = weak_from_this(), endpoint = std::weak_ptr<P2PEndpoint>(endpoint_), token, reason] {
                      auto self = weak.lock();
                      auto current = endpoint.lock();
                      if (self && current) self->relayRecheckExpired(current, token, reason);
                    });
  spawn(*queue_, onlineWatch(weak_from_this(), endpoint_, true));
}

void HostP2PTransport::relayRecheckExpired(const std::shared_ptr<P2PEndpoint>& endpoint, std::uint64_t token,
                                           const std::string& reason) {
  if (!shouldAccept_ || endpoint != endpoint_ || endpoint != relayRecheckEndpoint_ || token != relayRecheckToken_ ||
      relayReach_ != RelayReach::reached) {
    return;
  }
  TavrelLogSink::emit("TavrelMac:p2p relay did not answer a recheck (%@) in %.0fs — waiting on it again", reason,
                      TavrelP2PConstants::relayRecheckPatience);
  startRelayWatch();
}

void HostP2PTransport::relayRecheckAnswered(const std::shared_ptr<P2PEndpoint>& endpoint) {
  if (relayRecheckEndpoint_ == endpoint) relayRecheckEndpoint_.reset();
  if (shouldAccept_ && endpoint == endpoint_) setRelayReach(RelayReach::reached);
}

void HostP2PTransport::resetRelayTracking() {
  if (ticketRefreshTimer_) ticketRefreshTimer_->cancel();
  ticketRefreshTimer_.reset();
  homeRelays_.clear();
  ++bindingGeneration_;
  setRelayReach(RelayReach::waiting);
}

}  // namespace tavrel
