// The link probe: thirty small timestamped messages a second to every client that asked, with
// one sequence shared by all of them, from the probe's own queue.
#include <cmath>

#include "base/check.h"
#include "base/timer.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_constants.h"
#include "host/session/client_session_handlers.h"
#include "host/session/host_session_service.h"

namespace tavrel {

namespace {
using PeerTransport = HostSessionService::PeerTransport;
}  // namespace

msg::LinkProbe ClientSessionHandlers::linkProbeMessage(std::uint32_t sequence, double mediaSeconds) {
  // Whole milliseconds of the media clock, cut to their low 32 bits: they wrap every 2^32 ms.
  const double millis = std::floor(std::max(0.0, mediaSeconds) * 1000.0);
  return msg::LinkProbe{sequence, static_cast<std::uint32_t>(static_cast<std::uint64_t>(millis))};
}

void ClientSessionHandlers::setLinkProbe(bool enabled, HostClientID client) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  if (!service.isPeerAuthorized(client)) return;
  if (isLAN(service, client) && !service.lanNetwork->isArmed(client)) return;
  service.clientSession(client).setLinkProbing(enabled);
  int peers = 0;
  for (const auto& [id, clientState] : service.clientSessions()) peers += clientState->isLinkProbing() ? 1 : 0;
  TavrelLogSink::emit("TavrelMac:client=%@ linkProbe %@ (peers=%d)", client.shortID(), enabled ? "on" : "off",
                      peers);
  refreshLinkProbes();
}

void ClientSessionHandlers::refreshLinkProbes() {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  if (service.publishLinkProbeTargets()) {
    startLinkProbeTimer(service);
  } else {
    stopLinkProbeTimer();
  }
}

void ClientSessionHandlers::startLinkProbeTimer(HostSessionService& service) {
  if (linkProbeTimer_) return;
  linkProbeTimer_ = std::make_unique<RepeatingTimer>(*service.linkProbeQueue);
  const std::weak_ptr<HostSessionService> weak = session_;
  linkProbeTimer_->schedule(TavrelConstants::linkProbeInterval, TavrelConstants::linkProbeInterval, [weak] {
    if (auto self = weak.lock()) linkProbeTick(*self);
  });
}

void ClientSessionHandlers::stopLinkProbeTimer() { linkProbeTimer_.reset(); }

bool ClientSessionHandlers::isLinkProbeRunning() const { return linkProbeTimer_ != nullptr; }

void ClientSessionHandlers::linkProbeTick(HostSessionService& service) {
  requireOn(*service.linkProbeQueue);
  std::vector<HostSessionService::LinkProbeTarget> targets;
  std::uint32_t sequence = 0;
  {
    std::lock_guard lock(service.linkProbeLock);
    targets = service.linkProbeTargets;
    sequence = service.linkProbeSequence++;  // advances on every tick, wrapping
  }
  if (targets.empty()) return;
  const TavrelMessage probe = linkProbeMessage(sequence, service.linkProbeQueue->clock().monotonicNow());
  // Both transports queue their own work; a target that has gone meanwhile is theirs to skip.
  for (const auto& target : targets) {
    if (target.transport == PeerTransport::p2p) {
      service.p2pTransport->send(probe, target.id);
    } else {
      service.lanNetwork->send(probe, target.id);
    }
  }
}

void ClientSessionHandlers::forgetLinkProbe(HostSessionService& service, HostClientID client) {
  // The session core may have taken the client out of the probe set already: the timer is
  // looked at again either way.
  if (ClientSession* const clientState = service.findClientSession(client)) clientState->setLinkProbing(false);
  refreshLinkProbes();
}

}  // namespace tavrel
