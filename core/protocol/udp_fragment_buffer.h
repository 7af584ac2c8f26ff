#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/byte_buffer.h"
#include "core/protocol/udp_video_framing.h"

namespace tavrel {

// The fragments of one frame received so far, until all are there and can be joined in index
// order. Storing an index again replaces its earlier payload.
struct UDPFragmentBuffer {
  std::uint32_t frameSequence = 0;
  std::int64_t totalFragments = 0;
  bool isKeyFrame = false;
  double startTime = 0;  // monotonic seconds when the first fragment arrived
  std::map<std::int64_t, ByteBuffer> fragments;

  bool isComplete() const { return static_cast<std::int64_t>(fragments.size()) == totalFragments; }

  // Keeps one fragment. Refused, changing nothing, when the datagram announces another count
  // than this buffer's (a forged or confused sender; joining it would corrupt the frame) or
  // an index outside that count.
  bool store(std::int64_t index, std::int64_t total, ByteBuffer payload);

  // Payload bytes held.
  std::int64_t byteCount() const;

  // The fragments joined in index order, or nothing while one is missing (empty when
  // totalFragments is 0).
  std::optional<Bytes> reassemble() const;

  bool operator==(const UDPFragmentBuffer&) const = default;
};

// Joins one sender's fragmented frames (a client's camera frames, say) and bounds what that
// sender can make the host hold: at most `maxOpenBuffers` frames under assembly and
// `maxBufferedBytes` payload bytes in them; past either the oldest frame is let go.
//
// A frame that completes is delivered and every older frame still open is let go, as is any
// later fragment of a frame not newer than the last one delivered: frames leave in sequence
// order. Not thread-safe; owned by one queue.
class UDPFragmentAssembler {
 public:
  struct Limits {
    std::size_t maxOpenBuffers = 8;
    std::int64_t maxBufferedBytes = 16 * 1024 * 1024;
  };

  struct Frame {
    std::uint32_t frameSequence = 0;
    bool isKeyFrame = false;
    Bytes bytes;
    bool operator==(const Frame&) const = default;
  };

  // Fragments dropped, by reason, since the assembler was made.
  struct Drops {
    std::int64_t countMismatch = 0;  // announced another count than the frame's first fragment
    std::int64_t stale = 0;          // of a frame not newer than the last one delivered
    std::int64_t overflow = 0;       // an older frame than every open one, with no room left
    std::int64_t evictedFrames = 0;  // open frames let go for room (not counted per fragment)
    bool operator==(const Drops&) const = default;
  };

  UDPFragmentAssembler() : UDPFragmentAssembler(Limits{}) {}
  explicit UDPFragmentAssembler(Limits limits);

  // Takes one parsed fragment; returns the frame it completes, if any.
  std::optional<Frame> add(const UDPFragment& fragment, double now);

  // Lets go of every frame whose first fragment arrived before `cutoff` (monotonic seconds).
  void discardStartedBefore(double cutoff);

  std::size_t openBufferCount() const { return buffers_.size(); }
  std::int64_t bufferedBytes() const { return bufferedBytes_; }
  const Drops& drops() const { return drops_; }
  std::optional<std::uint32_t> lastDelivered() const { return lastDelivered_; }

 private:
  using Buffers = std::map<std::uint32_t, UDPFragmentBuffer>;
  Buffers::iterator oldest();
  void erase(Buffers::iterator it);

  Limits limits_;
  Buffers buffers_;
  std::int64_t bufferedBytes_ = 0;
  std::optional<std::uint32_t> lastDelivered_;
  Drops drops_;
};

}  // namespace tavrel
