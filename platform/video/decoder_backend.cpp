#include "platform/video/decoder_backend.h"

#include <algorithm>

#include "platform/video/hevc_nal_units.h"

namespace tavrel {

std::expected<HevcFormatDescription, VideoStatus> DecoderBackend::makeFormatDescription(
    std::span<const Bytes> parameterSets) {
  if (parameterSets.empty()) return std::unexpected(VideoStatus::badParameter);
  HevcFormatDescription format;
  const std::size_t used = std::min<std::size_t>(parameterSets.size(), 3);
  for (std::size_t i = 0; i < used; ++i) {
    const Bytes& set = parameterSets[i];
    if (set.empty()) return std::unexpected(VideoStatus::badParameter);
    const int type = hevc::nalType(set);
    if (type != hevc::kVps && type != hevc::kSps && type != hevc::kPps) return std::unexpected(VideoStatus::badData);
    format.parameterSets.push_back(set);
  }
  return format;
}

}  // namespace tavrel
