#include <algorithm>

#include "core/logging/tavrel_log_sink.h"
#include "host/capture/host_client_pipeline.h"

namespace tavrel {

std::optional<LinkStats> HostClientPipeline::receiverReportStats(std::uint32_t framesReceived,
                                                                 std::uint32_t framesLost,
                                                                 std::uint32_t windowMillis) {
  const std::uint64_t total = std::uint64_t{framesReceived} + std::uint64_t{framesLost};
  if (total == 0) return std::nullopt;
  LinkStats stats;
  stats.lossFraction = std::clamp(static_cast<double>(framesLost) / static_cast<double>(total), 0.0, 1.0);
  stats.windowSeconds = std::max(0.001, windowMillis / 1000.0);
  return stats;
}

void HostClientPipeline::applyReceiverReport(std::uint32_t framesReceived, std::uint32_t framesLost,
                                             std::uint32_t windowMillis) {
  if (rateProfile != RateControlProfile::lan) return;
  if (auto stats = receiverReportStats(framesReceived, framesLost, windowMillis)) applyLinkReport(*stats);
}

void HostClientPipeline::applyLinkReport(const LinkStats& stats) {
  lastLinkRttMs_ = stats.rttMs;
  lastLinkCapacityBps_ = stats.capacityBps;
  if (!streamingActive()) return;
  if (stats.isRelay != relayPathActive_) {
    relayPathActive_ = stats.isRelay;
    TavrelLogSink::emit("%@:rate path → %@ (policy ceiling %d kbps)", logPrefix, stats.isRelay ? "relay" : "direct",
                        stats.isRelay ? kRelayCeilingBps / 1000 : 0);
    applyBitrateCeiling();
  }
  const std::int64_t ceiling = encoder_->currentCeilingBitrate();
  if (ceiling <= 0) return;
  const std::optional<std::int64_t> target = rateController_.update(stats, ceiling);
  if (!target) return;
  encoder_->setTargetBitrate(*target);
  currentBitrateKbps_ = static_cast<int>(*target / 1000);
  TavrelLogSink::emit("%@:rate target=%d kbps ceiling=%d kbps loss=%.2f%% rtt=%.0fms relay=%d", logPrefix,
                      *target / 1000, ceiling / 1000, stats.lossFraction * 100.0, stats.rttMs.value_or(0.0),
                      stats.isRelay ? 1 : 0);
}

void HostClientPipeline::setDataSaverMode(DataSaverMode mode) {
  {
    std::lock_guard lock(cropLock_);
    if (dataSaverModeStorage_ == mode) return;
    dataSaverModeStorage_ = mode;
  }
  applyBitrateCeiling();
}

DataSaverMode HostClientPipeline::dataSaverMode() const {
  std::lock_guard lock(cropLock_);
  return dataSaverModeStorage_;
}

void HostClientPipeline::applyBitrateCeiling() {
  std::optional<std::int64_t> ceiling;
  if (dataSaverMode() == DataSaverMode::reduced) ceiling = kDataSaverCeilingBps;
  if (relayPathActive_) ceiling = std::min(ceiling.value_or(kRelayCeilingBps), kRelayCeilingBps);
  rateController_.policyCeilingBps = ceiling;
  encoder_->setPolicyCeilingBitrate(ceiling);
  const std::int64_t c = encoder_->currentCeilingBitrate();
  if (c <= 0) return;
  std::optional<std::int64_t> target;
  if (rateController_.hasEstimate()) {
    target = rateController_.clampToCeiling(c);
  } else {
    target = rateController_.openingTarget(c);
  }
  if (!target) return;
  encoder_->setTargetBitrate(*target);
  currentBitrateKbps_ = static_cast<int>(*target / 1000);
}

void HostClientPipeline::applyOpeningBitrate() {
  const std::int64_t c = encoder_->currentCeilingBitrate();
  if (c <= 0) return;
  std::optional<std::int64_t> target;
  if (rateController_.hasEstimate()) {
    target = rateController_.clampToCeiling(c);
  } else {
    target = rateController_.openingTarget(c);
  }
  if (!target) return;
  encoder_->setTargetBitrate(*target);
  currentBitrateKbps_ = static_cast<int>(*target / 1000);
}

}  // namespace tavrel
