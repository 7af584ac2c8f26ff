// Path statistics of each client: link samples for bitrate control, the path kind, the time on
// direct and relayed paths, the summary when the client ends, and the endpoint's tally.
#include <algorithm>
#include <cstdio>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/transport/host_p2p_transport.h"

namespace tavrel {

namespace {

// current − last, or 0 without a last value or when the counter went backwards.
std::uint64_t delta(std::uint64_t current, const std::optional<std::uint64_t>& last) {
  return last && current >= *last ? current - *last : 0;
}

std::string scopeText(const std::optional<TavrelP2PConstants::DirectPathScope>& scope) {
  if (!scope) return "-";
  return *scope == TavrelP2PConstants::DirectPathScope::lan ? "lan" : "wan";
}

std::string familyText(const std::optional<TavrelP2PConstants::DirectPathFamily>& family) {
  if (!family) return "-";
  return *family == TavrelP2PConstants::DirectPathFamily::v4 ? "v4" : "v6";
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

}  // namespace

void HostP2PTransport::statsTick(HostClientID client) {
  requireOn(*queue_);
  const auto found = peers_.find(client);
  if (found == peers_.end() || !found->second->mediaAllowed) return;
  const std::shared_ptr<PeerSession> peer = found->second;
  if (auto route = mediaRoute(client)) route->logSendWindow();
  const std::vector<P2PPathInfo> paths = peer->connection->paths();
  if (paths.empty()) return;
  const auto selected = std::ranges::find_if(paths, [](const P2PPathInfo& path) { return path.isSelected; });
  const P2PPathInfo& path = selected != paths.end() ? *selected : paths.front();
  const P2PPathStats& stats = path.stats;

  const double now = queue_->clock().monotonicNow();
  const bool first = !peer->lastStatsAt;
  const std::optional<double> since = peer->lastStatsAt ? peer->lastStatsAt : peer->statsStartedAt;
  const double dt = since ? now - *since : TavrelP2PConstants::linkStatsInterval;
  peer->lastStatsAt = now;

  RemotePathKind kind{.isRelay = path.isRelay};
  if (path.isRelay) {
    peer->relaySeconds += dt;
  } else {
    kind.scope = TavrelP2PConstants::directPathScope(path.remoteAddress);
    kind.family = TavrelP2PConstants::directPathFamily(path.remoteAddress);
    peer->directSeconds += dt;
    if (!peer->everDirect) {
      peer->everDirect = true;
      peer->firstDirectAt = now;
      peer->directScope = kind.scope;
      peer->directFamily = kind.family;
    }
  }
  if (peer->lastPathKind != kind) {
    peer->lastPathKind = kind;
    if (callbacks_.onPathKindChanged) callbacks_.onPathKindChanged(client, kind);
  }

  double lossFraction = 0;
  if (!peer->lastPathID || *peer->lastPathID != path.id) {
    if (peer->lastPathID) ++peer->pathSwitches;
    TavrelLogSink::emit("TavrelMac:client=%@ p2p path switch relay=%d rtt=%llums", client.shortID(),
                        path.isRelay ? 1 : 0, path.rttMs);
  } else {
    const std::uint64_t lost = delta(stats.lostPackets, peer->lastLostPackets);
    const std::uint64_t sent = delta(stats.txDatagrams, peer->lastTxDatagrams);
    const std::uint64_t sentBytes = delta(stats.txBytes, peer->lastTxBytes);
    const std::uint64_t congestion = delta(stats.congestionEvents, peer->lastCongestionEvents);
    lossFraction = sent > 0 ? static_cast<double>(lost) / static_cast<double>(sent) : 0;
    const std::size_t space = peer->connection->datagramSendBufferSpace();
    const std::uint64_t queued =
        space < TavrelP2PConstants::datagramSendBufferSize ? TavrelP2PConstants::datagramSendBufferSize - space : 0;
    const double windowKbps = path.rttMs > 0 ? static_cast<double>(stats.cwnd) * 8 / static_cast<double>(path.rttMs) : 0;
    const double sendKbps = static_cast<double>(sentBytes) * 8 / 1000 / std::max(dt, 0.001);
    TavrelLogSink::emit("TavrelMac:client=%@ p2p path 1s rtt=%llums cwnd=%lluKB win=%@kbps tx=%@kbps lost=%llu/%llu "
                        "cong=%llu dgq=%lluB",
                        client.shortID(), path.rttMs, stats.cwnd / 1024, format("%.0f", windowKbps),
                        format("%.0f", sendKbps), lost, sent, congestion, queued);
  }
  peer->lastPathID = path.id;
  peer->lastLostPackets = stats.lostPackets;
  peer->lastTxDatagrams = stats.txDatagrams;
  peer->lastTxBytes = stats.txBytes;
  peer->lastCongestionEvents = stats.congestionEvents;

  std::optional<double> capacity;
  if (path.rttMs > 0 && stats.cwnd > 0) {
    capacity = static_cast<double>(stats.cwnd) * 8 / (static_cast<double>(path.rttMs) / 1000);
  }
  const bool fastDirect = path.rttMs > 0 && path.rttMs < TavrelP2PConstants::linkStatsEarlySampleMaxRTTMs &&
                          stats.cwnd > 0 && !path.isRelay && capacity &&
                          *capacity >= static_cast<double>(TavrelP2PConstants::linkStatsEarlySampleMinCapacityBps);
  if (first && !fastDirect && peer->statsTimer) {
    // A first sample of a slow or relayed path says little yet: sample again a little later,
    // then every second.
    const double next = TavrelP2PConstants::linkStatsInterval - TavrelP2PConstants::linkStatsFirstSampleDelay;
    queue_->post([weak = weak_from_this(), weakPeer = std::weak_ptr<PeerSession>(peer), next] {
      auto self = weak.lock();
      auto current = weakPeer.lock();
      if (!self || !current || !current->statsTimer || !self->peers_.contains(current->id)) return;
      current->statsTimer->schedule(next, TavrelP2PConstants::linkStatsInterval, [weak, client = current->id] {
        if (auto transport = weak.lock()) transport->statsTick(client);
      });
    });
    return;
  }
  if (callbacks_.onLinkStats) {
    callbacks_.onLinkStats(client, LinkStats{.lossFraction = lossFraction,
                                             .rttMs = static_cast<double>(path.rttMs),
                                             .capacityBps = capacity,
                                             .isRelay = path.isRelay,
                                             .windowSeconds = std::max(dt, 0.001)});
  }
}

void HostP2PTransport::logSessionSummary(const PeerSession& peer) {
  if (peer.directSeconds + peer.relaySeconds == 0) return;
  std::optional<double> timeToDirect;
  if (peer.firstDirectAt && peer.connectedAt) timeToDirect = *peer.firstDirectAt - *peer.connectedAt;
  const RemoteSessionSummary summary{peer.everDirect,   peer.directScope,  peer.directFamily, timeToDirect,
                                     peer.directSeconds, peer.relaySeconds, peer.pathSwitches};
  if (callbacks_.onSessionSummary) callbacks_.onSessionSummary(peer.id, summary);
  const auto tally = holepunchTally();
  std::string tallyText = "conns=-";
  if (tally) tallyText = "conns=" + std::to_string(tally->direct) + "/" + std::to_string(tally->opened) + " direct";
  TavrelLogSink::emit("TavrelMac:client=%@ p2p session direct=%d scope=%@ fam=%@ ttd=%@ direct=%@s relay=%@s "
                      "switches=%d %@",
                      peer.id.shortID(), peer.everDirect ? 1 : 0, scopeText(summary.scope), familyText(summary.family),
                      timeToDirect ? format("%.1fs", *timeToDirect) : std::string("-"),
                      format("%.0f", summary.directSeconds), format("%.0f", summary.relaySeconds),
                      summary.pathSwitches, tallyText);
}

std::optional<HostP2PTransport::HolepunchTally> HostP2PTransport::holepunchTally() const {
  if (!endpoint_) return std::nullopt;
  const P2PCounters counters = endpoint_->counters();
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

}  // namespace tavrel
