#include "core/protocol/binary_reader.h"

namespace tavrel {

WireResult<std::size_t> BinaryReader::readCountedLength() {
  const std::size_t start = offset_;
  auto count = readUInt32();
  if (!count) return std::unexpected(count.error());
  if (*count > remainingByteCount()) {
    offset_ = start;
    return std::unexpected(TavrelProtocolError::insufficientData());
  }
  return static_cast<std::size_t>(*count);
}

WireResult<Bytes> BinaryReader::readRaw(std::int64_t count) {
  if (count < 0 || static_cast<std::uint64_t>(count) > remainingByteCount()) {
    return std::unexpected(TavrelProtocolError::insufficientData());
  }
  const auto* begin = data_.data() + offset_;
  offset_ += static_cast<std::size_t>(count);
  return Bytes(begin, begin + count);
}

WireResult<Bytes> BinaryReader::readData() {
  auto length = readCountedLength();
  if (!length) return std::unexpected(length.error());
  const auto* begin = data_.data() + offset_;
  offset_ += *length;
  return Bytes(begin, begin + *length);
}

WireResult<ByteBuffer> BinaryReader::readDataNoCopy() {
  auto length = readCountedLength();
  if (!length) return std::unexpected(length.error());
  ByteBuffer slice = data_.slice(offset_, *length);
  offset_ += *length;
  return slice;
}

WireResult<std::string> BinaryReader::readString() {
  const std::size_t start = offset_;
  auto length = readCountedLength();
  if (!length) return std::unexpected(length.error());
  ByteView bytes(data_.data() + offset_, *length);
  if (!isValidUTF8(bytes)) {
    offset_ = start;
    return std::unexpected(TavrelProtocolError::invalidString());
  }
  offset_ += *length;
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

WireResult<Uuid> BinaryReader::readUuid() {
  const std::size_t start = offset_;
  auto length = readCountedLength();
  if (!length) return std::unexpected(length.error());
  if (*length != 16) {
    offset_ = start;
    return std::unexpected(TavrelProtocolError::insufficientData());
  }
  Uuid id;
  std::memcpy(id.bytes.data(), data_.data() + offset_, 16);
  offset_ += 16;
  return id;
}

ByteBuffer BinaryReader::readRemainingNoCopy() {
  ByteBuffer rest = data_.slice(offset_);
  offset_ = data_.size();
  return rest;
}

bool isValidUTF8(ByteView bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace tavrel
