#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <vector>

#include "base/byte_buffer.h"
#include "core/protocol/tavrel_protocol_error.h"

namespace tavrel {

// Cuts what one TCP connection delivers into frame bodies. A frame is a u32 little-endian
// body length N followed by N bytes; N = 0 is an empty body.
//
// The limit is checked on the length word alone, so an oversized announcement is refused
// before a single byte of its body has to be buffered. Bodies are handed out as buffers of
// their own or slices of what was appended, and stay valid whatever the framer does afterwards.
//
// Thread-safe: a connection's receive queue may append while a handshake raises the limit
// from elsewhere. The lock is held only inside the framer.
class TCPMessageFramer {
 public:
  static constexpr std::int64_t lengthPrefixBytes = 4;
  // Consumed bytes are shifted out of the buffer once this many have piled up (or at once
  // when nothing unconsumed is left), not after every frame.
  static constexpr std::size_t compactionThreshold = 65'536;
  // Storage kept between frames. A large frame gathered over many reads grows the buffer to
  // its size; that storage goes with the body (or is given back) once the frame is cut, so a
  // connection that sent one 16 MiB frame does not hold 16 MiB while it idles.
  static constexpr std::size_t retainedCapacity = 4 * compactionThreshold;

  // `maxFrameBytes` in 0 ... 4294967295.
  explicit TCPMessageFramer(std::int64_t maxFrameBytes);
  TCPMessageFramer(const TCPMessageFramer&) = delete;
  TCPMessageFramer& operator=(const TCPMessageFramer&) = delete;

  // Applies from the next length word examined, including one already waiting in the buffer.
  void setMaxFrameBytes(std::int64_t maxFrameBytes);
  std::int64_t maxFrameBytes() const;

  // Every body completed by `bytes`, oldest first. A length word above the limit fails with
  // `frameTooLarge(N)`; bodies completed earlier in the same call are not returned, and the
  // framer must not be fed again (its connection is ended).
  std::expected<std::vector<ByteBuffer>, TavrelProtocolError> append(ByteView bytes);
  // The same for bytes a connection handed over in a buffer: bodies that lie wholly inside it
  // are slices of it (no copy); only a frame cut by the end of a read is gathered here.
  std::expected<std::vector<ByteBuffer>, TavrelProtocolError> append(const ByteBuffer& bytes);

  // Forgets every buffered byte; the limit stays.
  void reset();

  // Bytes held (consumed ones not yet compacted included), and where unconsumed ones begin.
  std::size_t bufferedByteCount() const;
  std::size_t readOffset() const;
  // Bytes of storage the buffer has reserved.
  std::size_t bufferCapacity() const;

 private:
  // Moves whole bodies from buffer_ into `bodies`; false when a length word is too large.
  std::expected<void, TavrelProtocolError> takeBufferedLocked(std::vector<ByteBuffer>& bodies);
  void compactLocked();

  mutable std::mutex mutex_;
  Bytes buffer_;
  std::size_t readOffset_ = 0;
  std::uint32_t maxFrameBytes_ = 0;
};

}  // namespace tavrel
