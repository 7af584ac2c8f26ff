#include "platform/video/hevc_nal_units.h"

namespace tavrel::hevc {

int nalType(ByteView nal) {
  if (nal.size() < 2 || (nal[0] & 0x80) != 0) return -1;
  return (nal[0] >> 1) & 0x3f;
}

std::expected<std::vector<ByteView>, VideoStatus> splitLengthPrefixed(ByteView sample) {
  if (sample.empty()) return std::unexpected(VideoStatus::badData);
  std::vector<ByteView> units;
  std::size_t offset = 0;
  while (offset < sample.size()) {
    if (sample.size() - offset < kLengthPrefixSize) return std::unexpected(VideoStatus::badData);
    const std::uint32_t length = (std::uint32_t{sample[offset]} << 24) | (std::uint32_t{sample[offset + 1]} << 16) |
                                 (std::uint32_t{sample[offset + 2]} << 8) | std::uint32_t{sample[offset + 3]};
    offset += kLengthPrefixSize;
    if (length == 0 || length > sample.size() - offset) return std::unexpected(VideoStatus::badData);
    const ByteView nal = sample.subspan(offset, length);
    if (nalType(nal) < 0) return std::unexpected(VideoStatus::badData);
    units.push_back(nal);
    offset += length;
  }
  return units;
}

void appendLengthPrefixed(Bytes& out, ByteView nal) {
  const auto n = static_cast<std::uint32_t>(nal.size());
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), nal.begin(), nal.end());
}

void appendAnnexB(Bytes& out, ByteView nal) {
  static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), nal.begin(), nal.end());
}

std::expected<Bytes, VideoStatus> lengthPrefixedToAnnexB(ByteView sample) {
  auto units = splitLengthPrefixed(sample);
  if (!units) return std::unexpected(units.error());
  Bytes out;
  out.reserve(sample.size());
  for (ByteView nal : *units) appendAnnexB(out, nal);
  return out;
}

bool containsIrap(ByteView sample) {
  auto units = splitLengthPrefixed(sample);
  if (!units) return false;
  for (ByteView nal : *units) {
    if (isIrap(nalType(nal))) return true;
  }
  return false;
}

}  // namespace tavrel::hevc
