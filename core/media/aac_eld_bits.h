#pragma once

#include <cstdint>
#include <span>

#include "base/byte_buffer.h"

namespace tavrel::aac {

// Writes bits most significant first into a byte vector it appends to.
class BitWriter {
 public:
  explicit BitWriter(Bytes& out) : out_(out) {}
  ~BitWriter() { flush(); }
  BitWriter(const BitWriter&) = delete;
  BitWriter& operator=(const BitWriter&) = delete;

  // `count` from 0 to 32; bits of `value` above `count` must be zero.
  void put(std::uint32_t value, int count) {
    if (count == 0) return;
    acc_ = (acc_ << count) | value;
    pending_ += count;
    written_ += count;
    while (pending_ >= 8) {
      pending_ -= 8;
      out_.push_back(static_cast<std::uint8_t>(acc_ >> pending_));
    }
    acc_ &= (std::uint64_t{1} << pending_) - 1;
  }
  // Pads with zero bits to the next byte boundary.
  void flush() {
    if (pending_ > 0) put(0, 8 - pending_);
  }
  std::int64_t bitsWritten() const { return written_; }

 private:
  Bytes& out_;
  std::uint64_t acc_ = 0;
  int pending_ = 0;
  std::int64_t written_ = 0;
};

// Reads bits most significant first; reading past the end gives zeros and sets `overrun`.
class BitReader {
 public:
  explicit BitReader(ByteView bytes) : bytes_(bytes) {}
  std::uint32_t get(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      std::uint32_t bit = 0;
      if (position_ < bytes_.size() * 8) {
        bit = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u;
      } else {
        overrun_ = true;
      }
      ++position_;
      value = (value << 1) | bit;
    }
    return value;
  }
  bool overrun() const { return overrun_; }
  std::size_t bitsLeft() const { return position_ >= bytes_.size() * 8 ? 0 : bytes_.size() * 8 - position_; }
  std::size_t position() const { return position_; }

 private:
  ByteView bytes_;
  std::size_t position_ = 0;
  bool overrun_ = false;
};

}  // namespace tavrel::aac
