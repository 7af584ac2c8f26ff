#include "core/protocol/tcp_message_framer.h"

#include <algorithm>
#include <limits>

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

std::expected<std::vector<ByteBuffer>, TavrelProtocolError> TCPMessageFramer::append(ByteView bytes) {
  std::vector<ByteBuffer> bodies;
  std::lock_guard lock(mutex_);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  for (;;) {
    const std::size_t available = buffer_.size() - readOffset_;
    if (available < lengthPrefixBytes) break;
    const std::uint32_t length = readLength(buffer_.data() + readOffset_);
    if (length > maxFrameBytes_) return std::unexpected(TavrelProtocolError::frameTooLarge(length));
    if (available - lengthPrefixBytes < length) break;
    const auto* body = buffer_.data() + readOffset_ + lengthPrefixBytes;
    bodies.push_back(ByteBuffer(Bytes(body, body + length)));
    readOffset_ += lengthPrefixBytes + length;
  }
  if (readOffset_ > 0 && readOffset_ >= buffer_.size()) {
    buffer_.clear();
    readOffset_ = 0;
  } else if (readOffset_ >= compactionThreshold) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(readOffset_));
    readOffset_ = 0;
  }
  return bodies;
}

void TCPMessageFramer::reset() {
  std::lock_guard lock(mutex_);
  buffer_.clear();
  readOffset_ = 0;
}

std::size_t TCPMessageFramer::bufferedByteCount() const {
  std::lock_guard lock(mutex_);
  return buffer_.size();
}

std::size_t TCPMessageFramer::readOffset() const {
  std::lock_guard lock(mutex_);
  return readOffset_;
}

}  // namespace tavrel
