#pragma once

#include <cstdint>

#include "base/byte_buffer.h"
#include "base/uuid.h"

namespace tavrel {

// A received fileChunk whose bytes are a window onto the frame they were opened into: a file
// lane hands it to the disk's queue without copying the bytes out into a message.
struct SharedFileChunk {
  Uuid transferID;
  std::uint64_t offset = 0;
  ByteBuffer bytes;
  // More chunks of the same read follow at once: a receiver may tell its progress once, after
  // the last of them, instead of once per chunk.
  bool moreFollow = false;
  bool operator==(const SharedFileChunk&) const = default;
};

}  // namespace tavrel
