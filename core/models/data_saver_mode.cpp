#include "core/models/data_saver_mode.h"

#include <cmath>

#include "core/protocol/tavrel_constants.h"

namespace tavrel {
namespace {
bool reduced(DataSaverMode mode) { return mode == DataSaverMode::reduced; }
}  // namespace

std::int32_t frameRate(DataSaverMode mode) {
  return reduced(mode) ? DataSaverPolicy::reducedFrameRate : TavrelConstants::targetFrameRate;
}

double minEncodeInterval(DataSaverMode mode) { return reduced(mode) ? 0.06 : 0.0; }

std::optional<std::int64_t> bitrateCeilingBps(DataSaverMode mode) {
  if (!reduced(mode)) return std::nullopt;
  return DataSaverPolicy::reducedBitrateCeiling;
}

std::int64_t clipboardMaxUTF8Bytes(DataSaverMode mode) {
  return reduced(mode) ? DataSaverPolicy::reducedClipboardMaxUTF8Bytes
                       : TavrelConstants::clipboardMirrorMaxUTF8Bytes;
}

double navigatingOverscanScale(DataSaverMode mode) {
  return reduced(mode) ? DataSaverPolicy::reducedNavigatingOverscanScale : TavrelConstants::navigatingOverscanScale;
}

std::int64_t backdropMaxEdgePixels(DataSaverMode mode) {
  return reduced(mode) ? DataSaverPolicy::reducedBackdropMaxEdgePixels : TavrelConstants::backdropMaxEdgePixels;
}

double backdropStillQuality(DataSaverMode mode) {
  return reduced(mode) ? DataSaverPolicy::reducedBackdropStillQuality : TavrelConstants::backdropStillQuality;
}

double backdropNavigateMinRefreshInterval(DataSaverMode mode) {
  return reduced(mode) ? DataSaverPolicy::reducedBackdropNavigateMinRefreshInterval
                       : TavrelConstants::backdropNavigateMinRefreshInterval;
}

double backdropReuseProbeInterval(DataSaverMode) { return DataSaverPolicy::reducedBackdropReuseProbeInterval; }

bool suppressesNavigatingEncodes(DataSaverMode mode) { return reduced(mode); }

std::string_view logToken(DataSaverMode mode) { return reduced(mode) ? "-saver" : ""; }

double encodeScale(DataSaverMode mode, std::int64_t sourcePixels) {
  if (!reduced(mode) || sourcePixels <= DataSaverPolicy::reducedMaxEncodePixels) return 1.0;
  return std::sqrt(static_cast<double>(DataSaverPolicy::reducedMaxEncodePixels) / static_cast<double>(sourcePixels));
}

}  // namespace tavrel
