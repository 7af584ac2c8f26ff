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
  bool operator==(const SharedFileChunk&) const = default;
};

}  // namespace tavrel
