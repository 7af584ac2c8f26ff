#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/byte_buffer.h"

namespace tavrel::crypto {

// Bytes that must not outlive their use: keys, seeds, shared secrets, tokens. The storage is
// one fixed allocation (never grown, so no stale copies are left behind by a reallocation) and
// is wiped when the object is destroyed or assigned over. Comparison is constant-time.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);  // zero-filled
  static SecretBytes copyOf(ByteView bytes);

  SecretBytes(const SecretBytes& other);
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteView view() const { return {bytes_.get(), size_}; }
  std::span<std::uint8_t> mutableView() { return {bytes_.get(), size_}; }
  operator ByteView() const { return view(); }

  // Wipes and releases the bytes; the object is empty afterwards.
  void clear();

  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// Wipes memory in a way the optimiser cannot drop.
void wipe(std::span<std::uint8_t> bytes);

// Equality of secrets or tokens whose timing must not tell how many leading bytes matched.
// Different lengths compare unequal at once: lengths are not secret.
bool constantTimeEqual(ByteView a, ByteView b);

}  // namespace tavrel::crypto
