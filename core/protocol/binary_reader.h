#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>

#include "base/byte_buffer.h"
#include "base/uuid.h"
#include "core/protocol/tavrel_protocol_error.h"

namespace tavrel {

template <class T>
using WireResult = std::expected<T, TavrelProtocolError>;

// Reads fields in the wire encoding. A read that needs more bytes than remain fails with
// `insufficientData` and leaves the position where it was; a count or length is checked
// against the remaining bytes before anything is allocated for it.
class BinaryReader {
 public:
  explicit BinaryReader(ByteBuffer data) : data_(std::move(data)) {}

  WireResult<std::uint8_t> readUInt8() { return readLittleEndian<std::uint8_t>(); }
  // Any non-zero byte is true.
  WireResult<bool> readBool() {
    auto byte = readUInt8();
    if (!byte) return std::unexpected(byte.error());
    return *byte != 0;
  }
  WireResult<std::uint16_t> readUInt16() { return readLittleEndian<std::uint16_t>(); }
  WireResult<std::uint32_t> readUInt32() { return readLittleEndian<std::uint32_t>(); }
  WireResult<std::int32_t> readInt32() {
    auto bits = readLittleEndian<std::uint32_t>();
    if (!bits) return std::unexpected(bits.error());
    return static_cast<std::int32_t>(*bits);
  }
  WireResult<std::uint64_t> readUInt64() { return readLittleEndian<std::uint64_t>(); }
  WireResult<double> readDouble() {
    auto bits = readLittleEndian<std::uint64_t>();
    if (!bits) return std::unexpected(bits.error());
    return std::bit_cast<double>(*bits);
  }

  // The next `count` bytes as a copy.
  WireResult<Bytes> readRaw(std::int64_t count);
  // u32 count, then a copy of that many bytes.
  WireResult<Bytes> readData();
  // u32 count, then that many bytes as a slice sharing the input's storage.
  WireResult<ByteBuffer> readDataNoCopy();
  // u32 count, then that many bytes of UTF-8.
  WireResult<std::string> readString();
  // A data field holding exactly 16 bytes.
  WireResult<Uuid> readUuid();

  std::size_t remainingByteCount() const { return data_.size() - offset_; }
  // Every remaining byte, shared with the input; never fails.
  ByteBuffer readRemainingNoCopy();

 private:
  template <class U>
  WireResult<U> readLittleEndian() {
    if (remainingByteCount() < sizeof(U)) return std::unexpected(TavrelProtocolError::insufficientData());
    U value;
    std::memcpy(&value, data_.data() + offset_, sizeof(U));
    offset_ += sizeof(U);
    if constexpr (sizeof(U) > 1 && std::endian::native == std::endian::big) value = std::byteswap(value);
    return value;
  }
  // Reads a u32 count and checks that many bytes remain after it; on failure nothing moves.
  WireResult<std::size_t> readCountedLength();

  ByteBuffer data_;
  std::size_t offset_ = 0;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(ByteView bytes);

}  // namespace tavrel
