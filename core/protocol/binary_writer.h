#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/byte_buffer.h"
#include "base/uuid.h"

namespace tavrel {

// Ends the process for a caller that broke an encoding precondition (a 64-bit field outside
// the 32-bit range, a field of 4 GiB or more, ...). Encoding never fails on valid values, so
// such a value is a bug in the caller, not in received data.
[[noreturn]] void wirePreconditionFailure(std::string_view what);

// Appends fields in the wire encoding: little-endian, no alignment, no padding, no tags.
class BinaryWriter {
 public:
  BinaryWriter() = default;
  explicit BinaryWriter(std::size_t capacity) { data_.reserve(capacity); }

  // Takes over `buffer`, keeps its storage and drops its bytes, so frame after frame can be
  // encoded into one allocation.
  static BinaryWriter recycling(Bytes&& buffer, std::int64_t capacityHint) {
    BinaryWriter writer;
    writer.data_ = std::move(buffer);
    writer.data_.clear();
    if (capacityHint > 0) writer.data_.reserve(static_cast<std::size_t>(capacityHint));
    return writer;
  }

  void writeUInt8(std::uint8_t value) { data_.push_back(value); }
  void writeBool(bool value) { data_.push_back(value ? 1 : 0); }
  void writeUInt16(std::uint16_t value) { appendLittleEndian(value); }
  void writeUInt32(std::uint32_t value) { appendLittleEndian(value); }
  void writeInt32(std::int32_t value) { appendLittleEndian(static_cast<std::uint32_t>(value)); }
  void writeUInt64(std::uint64_t value) { appendLittleEndian(value); }
  void writeDouble(double value) { appendLittleEndian(std::bit_cast<std::uint64_t>(value)); }

  // A field the models hold as a 64-bit integer travels as i32.
  void writeInt32Checked(std::int64_t value);

  void writeData(ByteView bytes);
  void writeRaw(ByteView bytes) { data_.insert(data_.end(), bytes.begin(), bytes.end()); }
  void writeString(std::string_view text) { writeData(asBytes(text)); }
  void writeUuid(const Uuid& id) { writeData(ByteView(id.bytes)); }

  const Bytes& data() const { return data_; }
  std::size_t size() const { return data_.size(); }
  Bytes finalize() { return std::move(data_); }

 private:
  template <class U>
  void appendLittleEndian(U value) {
    if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    const std::size_t at = data_.size();
    data_.resize(at + sizeof(U));
    std::memcpy(data_.data() + at, &value, sizeof(U));
  }

  Bytes data_;
};

}  // namespace tavrel
