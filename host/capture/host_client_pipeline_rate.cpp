#include <algorithm>
#include <cmath>
#include <utility>

#include "base/check.h"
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
  requireOn(main_);
  if (rateProfile != RateControlProfile::lan) return;
  if (auto stats = receiverReportStats(framesReceived, framesLost, windowMillis)) applyLinkReport(*stats);
}

void HostClientPipeline::applyLinkReport(const LinkStats& stats) {
  requireOn(main_);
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
  requireOn(main_);
  if (dataSaverMode() == mode) return;
  const bool reduced = mode == DataSaverMode::reduced;
  encoder_->setExpectedFrameRate(reduced ? DataSaverPolicy::reducedFrameRate : 60);
  gate_.setDataSaverMode(mode);
  invalidateBackdropLedger("dataSaverMode");
  applyBitrateCeiling();
  rescaleEncodeIfNeeded("Data Saver");
  TavrelLogSink::emit("%@:dataSaver → %@ cap=%d kbps fps=%d maxPixels=%d", logPrefix, reduced ? "reduced" : "standard",
                      reduced ? kDataSaverCeilingBps / 1000 : 0, reduced ? DataSaverPolicy::reducedFrameRate : 60,
                      reduced ? DataSaverPolicy::reducedMaxEncodePixels : 0);
  if (callbacks_.onDataSaverModeChanged) callbacks_.onDataSaverModeChanged(mode);
}

// --- encode scale ---

double HostClientPipeline::currentEncodeScale() const {
  const std::int64_t pixels = std::int64_t{capturePixelWidth} * capturePixelHeight;
  const DataSaverMode mode = dataSaverMode();
  const double s = encodeScale(mode, pixels);
  if (!(s < 1) || pixels <= 0) return s;
  const std::optional<DisplayInfo> shown = display();
  const Size capture = captureSizePoints;
  if (!shown || !(capture.width > 0) || !(capture.height > 0)) return s;
  // The share of the captured area that shows the display: a peep-hole reaching past the
  // display's edges is scaled for the pixels that show something.
  const double onDisplay = std::min(shown->boundsWidth, capture.width) * std::min(shown->boundsHeight, capture.height) /
                           (capture.width * capture.height);
  if (!(onDisplay > 0 && onDisplay < 1)) return s;
  return std::min(std::sqrt(5'000'000.0 / static_cast<double>(pixels)),
                  encodeScale(mode, std::llround(onDisplay * static_cast<double>(pixels))));
}

DataSaverMode HostClientPipeline::dataSaverMode() const { return gate_.dataSaverMode(); }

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
