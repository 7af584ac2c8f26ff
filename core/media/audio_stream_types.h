#pragma once

#include <cstdint>
#include <vector>

#include "base/byte_buffer.h"

namespace tavrel {

// How one compressed audio stream is encoded; announced once before any audio.
struct AudioStreamFormat {
  std::uint32_t codec = 0;
  std::uint32_t sampleRate = 0;
  std::uint8_t channels = 0;
  std::uint32_t framesPerPacket = 0;
  std::uint32_t bitrate = 0;
  Bytes magicCookie;

  bool operator==(const AudioStreamFormat&) const = default;
};

// One group of encoded audio packets, oldest first.
struct AudioBundle {
  std::uint32_t sequence = 0;
  std::uint64_t hostTimeNanos = 0;
  std::vector<Bytes> packets;

  bool operator==(const AudioBundle&) const = default;
};

}  // namespace tavrel
