#pragma once

#include <cstdint>
#include <optional>

struct spa_pod;

namespace tavrel {

// The raw video format a PipeWire stream agreed on with its peer, as far as our streams use it.
// The peer is another program: its Format param may name any size, or none, whatever was
// offered to it.
struct PipeWireVideoFormat {
  // A rectangle of whole pixels of the picture.
  struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Area&) const = default;
  };

  // SPA_VIDEO_FORMAT_*.
  std::uint32_t format = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PipeWireVideoFormat&) const = default;

  // The Format param read; none when it is not raw video or a side is outside 1...maxSide, so
  // that what is worked out from the size (bytes, strides) stays within an int.
  static std::optional<PipeWireVideoFormat> read(const spa_pod* param, int maxSide);

  // The part of the picture a region the peer named (a damaged area: any position, any size)
  // covers; none when nothing of it lies inside.
  std::optional<Area> clip(std::int32_t x, std::int32_t y, std::uint32_t regionWidth,
                                std::uint32_t regionHeight) const;
};

}  // namespace tavrel
