#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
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

// A message joined from its fragments, in storage that was never zero-filled: a sender can
// announce a large frame with one datagram, and clearing room for it would cost the receiver
// far more than the datagram cost the sender. Writable, so the message can be opened where it
// lies, then handed over as a ByteBuffer without a copy.
class JoinedMessage {
 public:
  JoinedMessage() = default;
  // `capacity` bytes, of which the first `size` are the message once written.
  JoinedMessage(std::size_t capacity, std::size_t size) : storage_(capacity), size_(size) {}
  // A copy of `bytes`.
  explicit JoinedMessage(ByteView bytes);

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return storage_.size(); }
  void resize(std::size_t size) { size_ = std::min(size, capacity()); }
  std::span<std::uint8_t> writable() { return storage_.bytes().first(size_); }
  // The whole capacity, for placing fragments before the size is known.
  std::span<std::uint8_t> room() { return storage_.bytes(); }
  ByteView view() const { return {storage_.bytes().data(), size_}; }
  operator ByteView() const { return view(); }
  // The message as an immutable buffer; this is left empty.
  ByteBuffer finish() &&;

  friend bool operator==(const JoinedMessage& a, ByteView b) { return std::ranges::equal(a.view(), b); }
  friend bool operator==(const JoinedMessage& a, const JoinedMessage& b) { return a == b.view(); }
  friend bool operator==(const JoinedMessage& a, const Bytes& b) { return a == ByteView(b); }

 private:
  // Mutable only so that a const message can be viewed: Draft hands out its bytes writable.
  mutable ByteBuffer::Draft storage_{0};
  std::size_t size_ = 0;
};

// Joins one sender's fragmented frames (the host's video at a client, say) and bounds what
// that sender can make the receiver hold: at most `maxOpenBuffers` frames under assembly,
// `maxBufferedBytes` payload bytes in them and `maxReservedBytes` of room set aside for them;
// past any of these the oldest frame is let go.
//
// Each frame is joined where it will be read: every fragment but the last carries the same
// number of bytes (the framing cuts them so), so a fragment's payload is copied once, to its
// index times that size in one buffer of the whole frame, set aside when the first such
// fragment arrives. A fragment whose size disagrees with its frame's is dropped.
//
// A frame that completes is delivered and every older frame still open is let go, as is any
// later fragment of a frame not newer than the last one delivered: frames leave in sequence
// order. Not thread-safe; owned by one queue.
class UDPFragmentAssembler {
 public:
  struct Limits {
    std::size_t maxOpenBuffers = 8;
    std::int64_t maxBufferedBytes = 16 * 1024 * 1024;
    std::int64_t maxReservedBytes = 32 * 1024 * 1024;
  };

  struct Frame {
    std::uint32_t frameSequence = 0;
    bool isKeyFrame = false;
    JoinedMessage bytes;
    bool operator==(const Frame&) const = default;
  };

  // Fragments dropped, by reason, since the assembler was made.
  struct Drops {
    std::int64_t countMismatch = 0;  // announced another count than the frame's first fragment
    std::int64_t stale = 0;          // of a frame not newer than the last one delivered
    std::int64_t overflow = 0;       // an older frame than every open one, with no room left
    std::int64_t evictedFrames = 0;  // open frames let go for room (not counted per fragment)
    std::int64_t sizeMismatch = 0;   // another size than its frame's fragments (longer, if last)
    bool operator==(const Drops&) const = default;
  };

  UDPFragmentAssembler() : UDPFragmentAssembler(Limits{}) {}
  explicit UDPFragmentAssembler(Limits limits);

  // Takes one parsed fragment, copying its payload; returns the frame it completes, if any.
  std::optional<Frame> add(const UDPFragmentView& fragment, double now);
  std::optional<Frame> add(const UDPFragment& fragment, double now);

  // Lets go of every frame whose first fragment arrived before `cutoff` (monotonic seconds).
  void discardStartedBefore(double cutoff);

  std::size_t openBufferCount() const { return frames_.size(); }
  // Payload bytes held in open frames.
  std::int64_t bufferedBytes() const { return bufferedBytes_; }
  // Room set aside for open frames: each one's whole-frame buffer (or its early last fragment).
  std::int64_t reservedBytes() const { return reservedBytes_; }
  const Drops& drops() const { return drops_; }
  std::optional<std::uint32_t> lastDelivered() const { return lastDelivered_; }

 private:
  struct OpenFrame {
    std::uint16_t total = 0;
    bool isKeyFrame = false;
    double startTime = 0;
    // Bytes of every fragment but the last; 0 until one of them arrives.
    std::size_t chunk = 0;
    // Room for total * chunk bytes once `chunk` is known; before, the last fragment alone.
    JoinedMessage joined;
    std::size_t lastBytes = 0;
    std::vector<bool> have;
    std::size_t arrived = 0;
    std::int64_t payloadBytes = 0;
    std::size_t reserved = 0;  // counted in reservedBytes_
  };
  using Frames = std::map<std::uint32_t, OpenFrame>;
  Frames::iterator oldest();
  void erase(Frames::iterator it);
  // Sets aside `bytes` in all for `it`'s frame, letting the oldest frames go for room; false
  // when `it`'s frame went too (it is gone).
  bool reserve(Frames::iterator it, std::size_t bytes);
  // Takes a stored fragment's bytes off the books, for a replacement or a drop.
  void forget(OpenFrame& frame, std::size_t index, std::size_t bytes);
  // The fragment's payload into its frame; false when it was dropped (or its frame let go).
  bool place(Frames::iterator it, const UDPFragmentView& fragment);

  Limits limits_;
  Frames frames_;
  std::int64_t bufferedBytes_ = 0;
  std::int64_t reservedBytes_ = 0;
  std::optional<std::uint32_t> lastDelivered_;
  Drops drops_;
};

}  // namespace tavrel
