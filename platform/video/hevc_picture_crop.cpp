#include "platform/video/hevc_picture_crop.h"

#include <cstdint>
#include <optional>

namespace tavrel::hevc {
namespace {

constexpr std::size_t kNalHeaderSize = 2;
// profile_tier_level() of a stream without sub-layers: profile space, tier, profile, 32
// compatibility flags, 4 source flags, 43 reserved bits, one more flag, then the level.
constexpr std::size_t kProfileTierLevelBits = 2 + 1 + 5 + 32 + 4 + 43 + 1 + 8;

// The payload without the emulation-prevention bytes (00 00 03 -> 00 00).
Bytes unescape(ByteView escaped) {
  Bytes out;
  out.reserve(escaped.size());
  int zeros = 0;
  for (const std::uint8_t byte : escaped) {
    if (zeros >= 2 && byte == 3) {
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out.push_back(byte);
  }
  return out;
}

// Puts emulation-prevention bytes back, so that no start code can appear inside the unit.
void appendEscaped(Bytes& out, ByteView payload) {
  int zeros = 0;
  for (const std::uint8_t byte : payload) {
    if (zeros >= 2 && byte <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out.push_back(byte);
  }
}

class BitReader {
 public:
  explicit BitReader(ByteView bytes) : bytes_(bytes) {}

  std::size_t position() const { return position_; }
  std::size_t size() const { return bytes_.size() * 8; }

  std::optional<std::uint32_t> bits(int count) {
    if (position_ + static_cast<std::size_t>(count) > size()) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++position_) {
      value = (value << 1) | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u);
    }
    return value;
  }

  // Exp-Golomb code, unsigned; values past 2^31 are not in any field read here.
  std::optional<std::uint32_t> ue() {
    int zeros = 0;
    for (;;) {
      const auto bit = bits(1);
      if (!bit) return std::nullopt;
      if (*bit == 1) break;
      if (++zeros > 31) return std::nullopt;
    }
    const auto rest = bits(zeros);
    if (!rest) return std::nullopt;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
  }

  bool skip(std::size_t count) {
    if (position_ + count > size()) return false;
    position_ += count;
    return true;
  }

 private:
  ByteView bytes_;
  std::size_t position_ = 0;
};

class BitWriter {
 public:
  void bits(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1u);
  }

  void ue(std::uint32_t value) {
    const std::uint64_t coded = std::uint64_t{value} + 1;
    int length = 0;
    while ((coded >> (length + 1)) != 0) ++length;
    bits(0, length);
    for (int i = length; i >= 0; --i) bit(static_cast<std::uint32_t>((coded >> i) & 1u));
  }

  // `count` bits of `bytes` from bit `from`.
  void copy(ByteView bytes, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i) bit((bytes[i / 8] >> (7 - i % 8)) & 1u);
  }

  // The stop bit and the zero bits up to the next byte.
  Bytes finish() {
    bit(1);
    while (used_ != 0) bit(0);
    return std::move(bytes_);
  }

 private:
  void bit(std::uint32_t value) {
    if (used_ == 0) bytes_.push_back(0);
    if (value != 0) bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | (0x80u >> used_));
    used_ = (used_ + 1) % 8;
  }

  Bytes bytes_;
  int used_ = 0;
};

// Where the conformance window sits in an SPS payload, and what it holds.
struct Layout {
  PictureCrop crop;
  std::size_t windowFlagAt = 0;  // bit position of conformance_window_flag
  std::size_t restAt = 0;        // first bit after the window
};

std::expected<Layout, VideoStatus> parse(ByteView payload) {
  const auto bad = std::unexpected(VideoStatus::badData);
  BitReader in(payload);
  in.skip(4);  // sps_video_parameter_set_id
  const auto subLayers = in.bits(3);
  if (!subLayers) return bad;
  if (*subLayers != 0) return std::unexpected(VideoStatus::unsupported);
  if (!in.skip(1 + kProfileTierLevelBits)) return bad;  // temporal id nesting, then the profile
  const auto spsID = in.ue();
  const auto chroma = in.ue();
  if (!spsID || !chroma) return bad;
  if (*chroma != 1) return std::unexpected(VideoStatus::unsupported);
  const auto width = in.ue();
  const auto height = in.ue();
  if (!width || !height || *width == 0 || *height == 0 || *width > 65535 || *height > 65535) return bad;
  Layout layout;
  layout.crop.codedWidth = static_cast<int>(*width);
  layout.crop.codedHeight = static_cast<int>(*height);
  layout.windowFlagAt = in.position();
  const auto windowed = in.bits(1);
  if (!windowed) return bad;
  if (*windowed == 1) {
    // Offsets count chroma samples, two luma samples each way in 4:2:0.
    int* const edges[] = {&layout.crop.left, &layout.crop.right, &layout.crop.top, &layout.crop.bottom};
    for (int* edge : edges) {
      const auto offset = in.ue();
      if (!offset || *offset > 32767) return bad;
      *edge = static_cast<int>(*offset) * 2;
    }
    if (layout.crop.width() <= 0 || layout.crop.height() <= 0) return bad;
  }
  layout.restAt = in.position();
  return layout;
}

}  // namespace

std::expected<PictureCrop, VideoStatus> readPictureCrop(ByteView sps) {
  if (sps.size() <= kNalHeaderSize) return std::unexpected(VideoStatus::badData);
  const auto layout = parse(unescape(sps.subspan(kNalHeaderSize)));
  if (!layout) return std::unexpected(layout.error());
  return layout->crop;
}

std::expected<Bytes, VideoStatus> cropMore(ByteView sps, int right, int bottom) {
  if (sps.size() <= kNalHeaderSize) return std::unexpected(VideoStatus::badData);
  const Bytes payload = unescape(sps.subspan(kNalHeaderSize));
  const auto layout = parse(payload);
  if (!layout) return std::unexpected(layout.error());
  PictureCrop crop = layout->crop;
  if (right < 0 || bottom < 0 || right % 2 != 0 || bottom % 2 != 0 || right >= crop.width() ||
      bottom >= crop.height()) {
    return std::unexpected(VideoStatus::badParameter);
  }
  crop.right += right;
  crop.bottom += bottom;

  // The payload ends with a stop bit and zero bits; everything between the window and the
  // stop bit is kept as it is.
  std::size_t end = payload.size();
  while (end > 0 && payload[end - 1] == 0) --end;
  if (end == 0) return std::unexpected(VideoStatus::badData);
  std::size_t stopBit = end * 8 - 1;
  while (((payload[stopBit / 8] >> (7 - stopBit % 8)) & 1u) == 0) --stopBit;
  if (stopBit < layout->restAt) return std::unexpected(VideoStatus::badData);

  BitWriter out;
  out.copy(payload, 0, layout->windowFlagAt);
  out.bits(1, 1);
  for (const int edge : {crop.left, crop.right, crop.top, crop.bottom}) out.ue(static_cast<std::uint32_t>(edge / 2));
  out.copy(payload, layout->restAt, stopBit - layout->restAt);
  Bytes unit(sps.begin(), sps.begin() + kNalHeaderSize);
  appendEscaped(unit, out.finish());
  return unit;
}

}  // namespace tavrel::hevc
