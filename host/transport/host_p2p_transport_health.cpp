// The heartbeat of each client: a ping every two seconds, and a drop after too long a silence.
#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_constants.h"
#include "host/transport/host_p2p_transport.h"

namespace tavrel {

void HostP2PTransport::startPeerTimers(const std::shared_ptr<PeerSession>& peer) {
  const std::weak_ptr<HostP2PTransport> weak = weak_from_this();
  const HostClientID client = peer->id;
  peer->statsStartedAt = peer->connectedAt;
  peer->heartbeatTimer = std::make_unique<RepeatingTimer>(*queue_);
  peer->heartbeatTimer->schedule(TavrelConstants::connectionPingInterval, TavrelConstants::connectionPingInterval,
                                 [weak, client] {
                                   if (auto self = weak.lock()) self->heartbeatTick(client);
                                 });
  peer->statsTimer = std::make_unique<RepeatingTimer>(*queue_);
  peer->statsTimer->schedule(TavrelP2PConstants::linkStatsFirstSampleDelay, TavrelP2PConstants::linkStatsInterval,
                             [weak, client] {
                               if (auto self = weak.lock()) self->statsTick(client);
                             });
}

void HostP2PTransport::heartbeatTick(HostClientID client) {
  requireOn(*queue_);
  const auto found = peers_.find(client);
  if (found == peers_.end()) return;
  const std::shared_ptr<PeerSession> peer = found->second;
  const double now = queue_->clock().monotonicNow();
  const double reference = peer->lastInboundAt.value_or(peer->connectedAt.value_or(now));
  // Until its first message a client may still be setting its session up; a viewer that said
  // it went to the background pings rarely.
  const double limit = !peer->lastInboundAt             ? TavrelP2PConstants::sessionReadyTimeout
                       : peer->viewerAnnouncedInactive ? TavrelP2PConstants::backgroundedViewerTimeout
                                                       : TavrelConstants::connectionPingTimeout;
  if (now - reference > limit) {
    dropPeer(client, peer->viewerAnnouncedInactive ? "Heartbeat timed out (backgrounded viewer)"
                                                   : "Heartbeat timed out");
    return;
  }
  sendOnQueue(TavrelMessage(msg::Ping{}), client);
}

}  // namespace tavrel
