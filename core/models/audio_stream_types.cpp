#include "core/models/audio_stream_types.h"

#include <algorithm>

#include "core/protocol/tavrel_constants.h"

namespace tavrel {

double AudioStreamFormat::packetMillis() const {
  if (sampleRate == 0 || framesPerPacket == 0) return 0.0;
  return static_cast<double>(framesPerPacket) * 1000.0 / static_cast<double>(sampleRate);
}

double AudioStreamFormat::bundleMillis() const {
  return packetMillis() * static_cast<double>(TavrelConstants::audioPacketsPerBundle);
}

std::string AudioStreamFormat::codecLabel() const {
  std::string label;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<std::uint8_t>(codec >> shift);
    label += (byte >= 0x20 && byte <= 0x7E) ? static_cast<char>(byte) : '?';
  }
  return label;
}

std::int64_t AudioBundle::byteCount() const {
  std::int64_t total = 0;
  for (const auto& packet : packets) total += static_cast<std::int64_t>(packet.size());
  return total;
}

std::uint32_t channelCount(AudioProfile profile) { return profile == AudioProfile::reduced ? 1 : 2; }

std::uint32_t bitrate(AudioProfile profile) {
  return static_cast<std::uint32_t>(profile == AudioProfile::reduced ? TavrelConstants::audioReducedBitrate
                                                                     : TavrelConstants::audioStandardBitrate);
}

std::string_view logToken(AudioProfile profile) { return profile == AudioProfile::reduced ? " audio=reduced" : ""; }

std::optional<std::uint32_t> snapBitrate(std::uint32_t requested, std::span<const std::uint32_t> applicable) {
  if (applicable.empty()) return std::nullopt;
  if (std::ranges::find(applicable, requested) != applicable.end()) return requested;
  std::optional<std::uint32_t> below;
  for (auto rate : applicable) {
    if (rate < requested && (!below || rate > *below)) below = rate;
  }
  if (below) return below;
  return std::ranges::min(applicable);
}

}  // namespace tavrel
