#include "core/protocol/tcp_message_framer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/check.h"

namespace tavrel {
namespace {

std::uint32_t clampLimit(std::int64_t limit) {
  TAVREL_DCHECK(limit >= 0 && limit <= std::numeric_limits<std::uint32_t>::max(), "a frame limit fits 32 bits");
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(limit, 0, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t readLength(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

TCPMessageFramer::TCPMessageFramer(std::int64_t maxFrameBytes) : maxFrameBytes_(clampLimit(maxFrameBytes)) {}

void TCPMessageFramer::setMaxFrameBytes(std::int64_t maxFrameBytes) {
  const std::uint32_t limit = clampLimit(maxFrameBytes);
  std::lock_guard lock(mutex_);
  maxFrameBytes_ = limit;
}

std::int64_t TCPMessageFramer::maxFrameBytes() const {
  std::lock_guard lock(mutex_);
  return maxFrameBytes_;
}

std::expected<void, TavrelProtocolError> TCPMessageFramer::takeBufferedLocked(std::vector<ByteBuffer>& bodies) {
  for (;;) {
    const std::size_t available = buffer_.size() - readOffset_;
    if (available < lengthPrefixBytes) break;
    const std::uint32_t length = readLength(buffer_.data() + readOffset_);
    if (length > maxFrameBytes_) return std::unexpected(TavrelProtocolError::frameTooLarge(length));
    if (available - lengthPrefixBytes < length) break;
    if (readOffset_ == 0 && available - lengthPrefixBytes == length && buffer_.size() > compactionThreshold) {
      // A large frame gathered over many reads fills the buffer exactly: its storage becomes
      // the body instead of being copied and then kept.
      bodies.push_back(ByteBuffer(std::exchange(buffer_, Bytes{})).slice(lengthPrefixBytes, length));
      break;
    }
    const auto* body = buffer_.data() + readOffset_ + lengthPrefixBytes;
    bodies.push_back(ByteBuffer(Bytes(body, body + length)));
    readOffset_ += lengthPrefixBytes + length;
  }
  return {};
}

void TCPMessageFramer::compactLocked() {
  if (readOffset_ > 0 && readOffset_ >= buffer_.size()) {
    buffer_.clear();
    readOffset_ = 0;
  } else if (readOffset_ >= compactionThreshold) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(readOffset_));
    readOffset_ = 0;
  }
  // Only once what is pending is small again: shrinking while a large frame is still being
  // gathered would copy it over and over.
  if (buffer_.capacity() > retainedCapacity && buffer_.size() - readOffset_ <= retainedCapacity / 2) {
    Bytes kept(buffer_.begin() + static_cast<std::ptrdiff_t>(readOffset_), buffer_.end());
    buffer_.swap(kept);
    readOffset_ = 0;
  }
}

std::expected<std::vector<ByteBuffer>, TavrelProtocolError> TCPMessageFramer::append(ByteView bytes) {
  std::vector<ByteBuffer> bodies;
  std::lock_guard lock(mutex_);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  if (auto taken = takeBufferedLocked(bodies); !taken) return std::unexpected(taken.error());
  compactLocked();
  return bodies;
}

std::expected<std::vector<ByteBuffer>, TavrelProtocolError> TCPMessageFramer::append(const ByteBuffer& bytes) {
  std::vector<ByteBuffer> bodies;
  std::lock_guard lock(mutex_);
  std::size_t offset = 0;
  // A frame begun by an earlier read is finished from the front of this one.
  while (readOffset_ < buffer_.size() && offset < bytes.size()) {
    const std::size_t pending = buffer_.size() - readOffset_;
    std::size_t want = lengthPrefixBytes - std::min<std::size_t>(pending, lengthPrefixBytes);
    if (pending >= lengthPrefixBytes) {
      const std::uint32_t length = readLength(buffer_.data() + readOffset_);
      if (length > maxFrameBytes_) return std::unexpected(TavrelProtocolError::frameTooLarge(length));
      want = lengthPrefixBytes + length - pending;
    }
    const std::size_t take = std::min(want, bytes.size() - offset);
    buffer_.insert(buffer_.end(), bytes.data() + offset, bytes.data() + offset + take);
    offset += take;
    if (auto taken = takeBufferedLocked(bodies); !taken) return std::unexpected(taken.error());
  }
  compactLocked();
  if (readOffset_ < buffer_.size()) return bodies;  // this read ended inside the pending frame
  // Whole frames inside the read are slices of it.
  for (;;) {
    const std::size_t available = bytes.size() - offset;
    if (available < lengthPrefixBytes) break;
    const std::uint32_t length = readLength(bytes.data() + offset);
    if (length > maxFrameBytes_) return std::unexpected(TavrelProtocolError::frameTooLarge(length));
    if (available - lengthPrefixBytes < length) break;
    bodies.push_back(bytes.slice(offset + lengthPrefixBytes, length));
    offset += lengthPrefixBytes + length;
  }
  buffer_.insert(buffer_.end(), bytes.data() + offset, bytes.data() + bytes.size());
  return bodies;
}

void TCPMessageFramer::reset() {
  std::lock_guard lock(mutex_);
  Bytes().swap(buffer_);
  readOffset_ = 0;
}

std::size_t TCPMessageFramer::bufferedByteCount() const {
  std::lock_guard lock(mutex_);
  return buffer_.size();
}

std::size_t TCPMessageFramer::bufferCapacity() const {
  std::lock_guard lock(mutex_);
  return buffer_.capacity();
}

std::size_t TCPMessageFramer::readOffset() const {
  std::lock_guard lock(mutex_);
  return readOffset_;
}

}  // namespace tavrel
