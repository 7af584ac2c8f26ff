#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tavrel {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Immutable shared bytes. Copies share one allocation and `slice` hands out a window onto
// it without copying, so one received frame can be cut into fields, fragments or payloads
// that outlive the reader that produced them.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(Bytes&& bytes)
      : storage_(std::make_shared<const Bytes>(std::move(bytes))), offset_(0), size_(storage_->size()) {}
  static ByteBuffer copyOf(ByteView bytes) { return ByteBuffer(Bytes(bytes.begin(), bytes.end())); }

  const std::uint8_t* data() const { return storage_ ? storage_->data() + offset_ : nullptr; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteView view() const { return {data(), size_}; }
  operator ByteView() const { return view(); }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }

  // A window of `count` bytes from `offset`, clamped to what this buffer holds.
  ByteBuffer slice(std::size_t offset, std::size_t count = SIZE_MAX) const {
    ByteBuffer out;
    if (offset > size_) offset = size_;
    if (count > size_ - offset) count = size_ - offset;
    out.storage_ = storage_;
    out.offset_ = offset_ + offset;
    out.size_ = count;
    return out;
  }

  Bytes toBytes() const { return Bytes(begin(), end()); }

  friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::shared_ptr<const Bytes> storage_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tavrel
