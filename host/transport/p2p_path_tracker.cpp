#include "host/transport/p2p_path_tracker.h"

#include <algorithm>
#include <cstdio>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

namespace {

// current − last, or 0 without a last value or when the counter went backwards.
std::uint64_t counterDelta(std::uint64_t current, const std::optional<std::uint64_t>& last) {
  return last && current >= *last ? current - *last : 0;
}

std::string pathScopeText(const std::optional<TavrelP2PConstants::DirectPathScope>& scope) {
  if (!scope) return "-";
  return *scope == TavrelP2PConstants::DirectPathScope::lan ? "lan" : "wan";
}

std::string pathFamilyText(const std::optional<TavrelP2PConstants::DirectPathFamily>& family) {
  if (!family) return "-";
  return *family == TavrelP2PConstants::DirectPathFamily::v4 ? "v4" : "v6";
}

std::string formatted(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

}  // namespace

P2PPathTracker::P2PPathTracker(SerialExecutor& queue, HostClientID client, std::shared_ptr<P2PConnection> connection,
                               Callbacks callbacks)
    : queue_(queue), client_(client), connection_(std::move(connection)), callbacks_(std::move(callbacks)) {}

P2PPathTracker::~P2PPathTracker() {
  if (timer_) timer_->cancel();
}

void P2PPathTracker::start(double connectedAt) {
  requireOn(queue_);
  if (ended_) return;
  connectedAt_ = connectedAt;
  timer_ = std::make_unique<RepeatingTimer>(queue_);
  timer_->schedule(TavrelP2PConstants::linkStatsFirstSampleDelay, TavrelP2PConstants::linkStatsInterval,
                   [weak = weak_from_this()] {
                     if (auto stats = weak.lock()) stats->tick();
                   });
}

void P2PPathTracker::end() {
  requireOn(queue_);
  if (ended_) return;
  ended_ = true;
  if (timer_) timer_->cancel();
  logSummary();
}

void P2PPathTracker::tick() {
  requireOn(queue_);
  if (ended_) return;
  const auto route = callbacks_.mediaRoute ? callbacks_.mediaRoute() : nullptr;
  if (!route) return;
  route->logSendWindow();
  const std::vector<P2PPathInfo> paths = connection_->paths();
  if (paths.empty()) return;
  const auto selected = std::ranges::find_if(paths, [](const P2PPathInfo& path) { return path.isSelected; });
  const P2PPathInfo& path = selected != paths.end() ? *selected : paths.front();
  const P2PPathStats& stats = path.stats;

  const double now = queue_.clock().monotonicNow();
  const bool first = !lastStatsAt_;
  const std::optional<double> since = lastStatsAt_ ? lastStatsAt_ : connectedAt_;
  const double dt = since ? now - *since : TavrelP2PConstants::linkStatsInterval;
  lastStatsAt_ = now;

  RemotePathKind kind{.isRelay = path.isRelay};
  if (path.isRelay) {
    relaySeconds_ += dt;
  } else {
    kind.scope = TavrelP2PConstants::directPathScope(path.remoteAddress);
    kind.family = TavrelP2PConstants::directPathFamily(path.remoteAddress);
    directSeconds_ += dt;
    if (!everDirect_) {
      everDirect_ = true;
      firstDirectAt_ = now;
      directScope_ = kind.scope;
      directFamily_ = kind.family;
    }
  }
  if (lastPathKind_ != kind) {
    lastPathKind_ = kind;
    if (callbacks_.onPathKindChanged) callbacks_.onPathKindChanged(kind);
  }

  double lossFraction = 0;
  if (!lastPathID_ || *lastPathID_ != path.id) {
    if (lastPathID_) ++pathSwitches_;
    TavrelLogSink::emit("TavrelMac:client=%@ p2p path switch relay=%d rtt=%llums", client_.shortID(),
                        path.isRelay ? 1 : 0, path.rttMs);
  } else {
    const std::uint64_t lost = counterDelta(stats.lostPackets, lastLostPackets_);
    const std::uint64_t sent = counterDelta(stats.txDatagrams, lastTxDatagrams_);
    const std::uint64_t sentBytes = counterDelta(stats.txBytes, lastTxBytes_);
    const std::uint64_t congestion = counterDelta(stats.congestionEvents, lastCongestionEvents_);
    lossFraction = sent > 0 ? static_cast<double>(lost) / static_cast<double>(sent) : 0;
    const std::size_t space = connection_->datagramSendBufferSpace();
    const std::uint64_t queued =
        space < TavrelP2PConstants::datagramSendBufferSize ? TavrelP2PConstants::datagramSendBufferSize - space : 0;
    const double windowKbps =
        path.rttMs > 0 ? static_cast<double>(stats.cwnd) * 8 / static_cast<double>(path.rttMs) : 0;
    const double sendKbps = static_cast<double>(sentBytes) * 8 / 1000 / std::max(dt, 0.001);
    TavrelLogSink::emit(
        "TavrelMac:client=%@ p2p path 1s rtt=%llums cwnd=%lluKB win=%@kbps tx=%@kbps lost=%llu/%llu "
        "cong=%llu dgq=%lluB",
        client_.shortID(), path.rttMs, stats.cwnd / 1024, formatted("%.0f", windowKbps), formatted("%.0f", sendKbps),
        lost, sent, congestion, queued);
  }
  lastPathID_ = path.id;
  lastLostPackets_ = stats.lostPackets;
  lastTxDatagrams_ = stats.txDatagrams;
  lastTxBytes_ = stats.txBytes;
  lastCongestionEvents_ = stats.congestionEvents;

  std::optional<double> capacity;
  if (path.rttMs > 0 && stats.cwnd > 0) {
    capacity = static_cast<double>(stats.cwnd) * 8 / (static_cast<double>(path.rttMs) / 1000);
  }
  const bool fastDirect = path.rttMs > 0 && path.rttMs < TavrelP2PConstants::linkStatsEarlySampleMaxRTTMs &&
                          stats.cwnd > 0 && !path.isRelay && capacity &&
                          *capacity >= static_cast<double>(TavrelP2PConstants::linkStatsEarlySampleMinCapacityBps);
  if (first && !fastDirect && timer_) {
    // A first sample of a slow or relayed path says little yet: sample again a little later,
    // then every second.
    const double next = TavrelP2PConstants::linkStatsInterval - TavrelP2PConstants::linkStatsFirstSampleDelay;
    queue_.post([weak = weak_from_this(), next] {
      auto self = weak.lock();
      if (!self || self->ended_) return;
      self->timer_->schedule(next, TavrelP2PConstants::linkStatsInterval, [weak] {
        if (auto stats = weak.lock()) stats->tick();
      });
    });
    return;
  }
  if (callbacks_.onLinkStats) {
    callbacks_.onLinkStats(LinkStats{.lossFraction = lossFraction,
                                     .rttMs = static_cast<double>(path.rttMs),
                                     .capacityBps = capacity,
                                     .isRelay = path.isRelay,
                                     .windowSeconds = std::max(dt, 0.001)});
  }
}

void P2PPathTracker::logSummary() {
  requireOn(queue_);
  if (directSeconds_ + relaySeconds_ == 0) return;
  std::optional<double> timeToDirect;
  if (firstDirectAt_ && connectedAt_) timeToDirect = *firstDirectAt_ - *connectedAt_;
  const RemoteSessionSummary summary{everDirect_,    directScope_,  directFamily_, timeToDirect,
                                     directSeconds_, relaySeconds_, pathSwitches_};
  if (callbacks_.onSessionSummary) callbacks_.onSessionSummary(summary);
  const auto tally = callbacks_.holepunchTally ? callbacks_.holepunchTally() : std::nullopt;
  std::string tallyText = "conns=-";
  if (tally) tallyText = "conns=" + std::to_string(tally->direct) + "/" + std::to_string(tally->opened) + " direct";
  TavrelLogSink::emit(
      "TavrelMac:client=%@ p2p session direct=%d scope=%@ fam=%@ ttd=%@ direct=%@s relay=%@s "
      "switches=%d %@",
      client_.shortID(), everDirect_ ? 1 : 0, pathScopeText(summary.scope), pathFamilyText(summary.family),
      timeToDirect ? formatted("%.1fs", *timeToDirect) : std::string("-"), formatted("%.0f", summary.directSeconds),
      formatted("%.0f", summary.relaySeconds), summary.pathSwitches, tallyText);
}

}  // namespace tavrel
