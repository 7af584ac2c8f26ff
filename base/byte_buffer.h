#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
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
  class Draft;

  ByteBuffer() = default;
  explicit ByteBuffer(Bytes&& bytes) {
    auto owner = std::make_shared<const Bytes>(std::move(bytes));
    size_ = owner->size();
    storage_ = std::shared_ptr<const std::uint8_t>(owner, owner->data());
  }
  static ByteBuffer copyOf(ByteView bytes) { return ByteBuffer(Bytes(bytes.begin(), bytes.end())); }

  const std::uint8_t* data() const { return storage_ ? storage_.get() + offset_ : nullptr; }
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
  // Points at the first stored byte and keeps whatever holds them (a vector, or a draft's
  // array) alive.
  std::shared_ptr<const std::uint8_t> storage_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

// Storage for a ByteBuffer that is about to be written in full: one allocation and no
// zero-fill, for bytes that a decryption or a copy overwrites at once anyway. The maker
// writes all of `bytes()` (they start out indeterminate), then `finish()` hands the storage
// over as an immutable buffer and leaves the draft empty.
class ByteBuffer::Draft {
 public:
  explicit Draft(std::size_t size)
      : storage_(std::make_shared_for_overwrite<std::uint8_t[]>(size)), size_(size) {}

  std::span<std::uint8_t> bytes() { return {storage_.get(), size_}; }
  std::size_t size() const { return size_; }

  ByteBuffer finish() && {
    ByteBuffer out;
    const std::uint8_t* first = storage_.get();
    out.size_ = std::exchange(size_, 0);
    out.storage_ = std::shared_ptr<const std::uint8_t>(std::move(storage_), first);
    return out;
  }

 private:
  std::shared_ptr<std::uint8_t[]> storage_;
  std::size_t size_ = 0;
};

}  // namespace tavrel
