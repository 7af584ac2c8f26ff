#include "core/protocol/tavrel_binary_codec.h"

#include <array>
#include <limits>
#include <utility>

#include "core/protocol/tavrel_binary_codec_payloads.h"

namespace tavrel {
namespace codec_detail {
namespace {

using DecodeFn = WireResult<TavrelMessage> (*)(BinaryReader&);
constexpr std::size_t alternativeCount = std::variant_size_v<TavrelMessage::Variant>;

template <std::size_t I>
WireResult<TavrelMessage> decodeAlternative(BinaryReader& reader) {
  using M = std::variant_alternative_t<I, TavrelMessage::Variant>;
  auto payload = readPayload(reader, Tag<M>{});
  if (!payload) return std::unexpected(payload.error());
  return TavrelMessage(std::move(*payload));
}

// Indexed by the type byte; built from each alternative's own code, so the table cannot
// drift from the message structs.
template <std::size_t... I>
constexpr std::array<DecodeFn, 256> makeDecodeTable(std::index_sequence<I...>) {
  std::array<DecodeFn, 256> table{};
  ((table[rawValue(std::variant_alternative_t<I, TavrelMessage::Variant>::kType)] = &decodeAlternative<I>), ...);
  return table;
}

constexpr std::array<DecodeFn, 256> decodeTable = makeDecodeTable(std::make_index_sequence<alternativeCount>{});

template <std::size_t... I>
constexpr std::size_t distinctCodeCount(std::index_sequence<I...>) {
  std::array<bool, 256> seen{};
  ((seen[rawValue(std::variant_alternative_t<I, TavrelMessage::Variant>::kType)] = true), ...);
  std::size_t n = 0;
  for (bool s : seen) n += s ? 1 : 0;
  return n;
}
static_assert(distinctCodeCount(std::make_index_sequence<alternativeCount>{}) == tavrelMessageTypeCount,
              "each message kind has a code of its own");

// A writer over `buffer`'s storage with `room.front` zero bytes written and capacity for a
// body of about `bodyCapacity` and `room.back` more.
BinaryWriter writerBehindRoom(Bytes& buffer, std::size_t bodyCapacity, TavrelBinaryCodec::Room room) {
  const auto capacity = room.front + bodyCapacity + room.back;
  auto writer = BinaryWriter::recycling(std::move(buffer), static_cast<std::int64_t>(capacity));
  for (std::size_t i = 0; i < room.front; ++i) writer.writeUInt8(0);
  return writer;
}

bool isVideoFrameFastPath(const TavrelMessage& message) {
  if (message.is<msg::VideoFrame>() || message.is<msg::CameraFrame>()) return true;
  const auto* desk = message.getIf<msg::DeskScoped>();
  return desk && desk->message && desk->message->is<msg::VideoFrame>();
}

}  // namespace

void writeMessage(BinaryWriter& writer, const TavrelMessage& message) {
  writer.writeUInt8(rawValue(message.type()));
  message.visit([&writer](const auto& m) { writePayload(writer, m); });
}

std::size_t messageSizeHint(const TavrelMessage& message) {
  return 1 + message.visit([](const auto& m) { return payloadSizeHint(m); });
}

WireResult<TavrelMessage> decodeMessage(const ByteBuffer& bytes) {
  BinaryReader reader(bytes);
  TAVREL_WIRE_READ(typeByte, reader.readUInt8());
  const DecodeFn decode = decodeTable[typeByte];
  if (!decode) return std::unexpected(TavrelProtocolError::unsupportedMessageType(typeByte));
  return decode(reader);
}

std::size_t videoFrameCapacity(const VideoFrameData& frame, bool hasPrefix, bool hasDesk) {
  std::size_t capacity = 96 + frame.bufferData.size() + (hasPrefix ? 1 : 0) + (hasDesk ? 3 : 0);
  for (const auto& set : frame.parameterSets) capacity += 4 + set.size();
  return capacity;
}

}  // namespace codec_detail

using namespace codec_detail;

Bytes TavrelBinaryCodec::encode(const TavrelMessage& message) {
  BinaryWriter writer(messageSizeHint(message));
  writeMessage(writer, message);
  return writer.finalize();
}

void TavrelBinaryCodec::encode(const TavrelMessage& message, Bytes& buffer) {
  if (!isVideoFrameFastPath(message)) {
    buffer = encode(message);
    return;
  }
  auto writer = BinaryWriter::recycling(std::move(buffer), static_cast<std::int64_t>(messageSizeHint(message)));
  writeMessage(writer, message);
  buffer = writer.finalize();
}

void TavrelBinaryCodec::encode(const TavrelMessage& message, Bytes& buffer, Room room) {
  auto writer = writerBehindRoom(buffer, messageSizeHint(message), room);
  writeMessage(writer, message);
  buffer = writer.finalize();
}

Bytes TavrelBinaryCodec::encodeWithLengthPrefix(const TavrelMessage& message) {
  // Encoded behind room for the prefix, which is filled in once the body's length is known.
  Bytes frame;
  encode(message, frame, Room{4, 0});
  fillLengthPrefix(frame);
  return frame;
}

void TavrelBinaryCodec::fillLengthPrefix(Bytes& frame) {
  const auto length = frame.size() - 4;
  if (length > std::numeric_limits<std::uint32_t>::max()) wirePreconditionFailure("message of 4 GiB or more");
  for (std::size_t i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(length >> (8 * i));
}

Bytes TavrelBinaryCodec::encodeWithLengthPrefix(ByteView body) {
  BinaryWriter writer(4 + body.size());
  writer.writeData(body);
  return writer.finalize();
}

Bytes TavrelBinaryCodec::encodeVideoFrame(const VideoFrameData& frame, std::optional<std::uint8_t> prefix,
                                          TavrelMessageType as) {
  Bytes buffer;
  encodeVideoFrame(frame, prefix, as, buffer);
  return buffer;
}

void TavrelBinaryCodec::encodeVideoFrame(const VideoFrameData& frame, std::optional<std::uint8_t> prefix,
                                         TavrelMessageType as, Bytes& buffer) {
  if (as != TavrelMessageType::videoFrame && as != TavrelMessageType::cameraFrame) {
    wirePreconditionFailure("a video frame travels as videoFrame or cameraFrame");
  }
  const auto capacity = videoFrameCapacity(frame, prefix.has_value(), false);
  auto writer = BinaryWriter::recycling(std::move(buffer), static_cast<std::int64_t>(capacity));
  if (prefix) writer.writeUInt8(*prefix);
  writer.writeUInt8(rawValue(as));
  writeVideoFrameBody(writer, frame);
  buffer = writer.finalize();
}

void TavrelBinaryCodec::encodeVideoFrame(const VideoFrameData& frame, TavrelMessageType as, Bytes& buffer,
                                         Room room) {
  if (as != TavrelMessageType::videoFrame && as != TavrelMessageType::cameraFrame) {
    wirePreconditionFailure("a video frame travels as videoFrame or cameraFrame");
  }
  auto writer = writerBehindRoom(buffer, videoFrameCapacity(frame, false, false), room);
  writer.writeUInt8(rawValue(as));
  writeVideoFrameBody(writer, frame);
  buffer = writer.finalize();
}

void TavrelBinaryCodec::encodeDeskVideoFrame(const VideoFrameData& frame, std::uint16_t desk, Bytes& buffer,
                                             Room room) {
  auto writer = writerBehindRoom(buffer, videoFrameCapacity(frame, false, true), room);
  writer.writeUInt8(rawValue(TavrelMessageType::deskScoped));
  writer.writeUInt16(desk);
  writer.writeUInt8(rawValue(TavrelMessageType::videoFrame));
  writeVideoFrameBody(writer, frame);
  buffer = writer.finalize();
}

void TavrelBinaryCodec::encodeVideoFrameHead(const VideoFrameData& frame, std::optional<std::uint16_t> desk,
                                             Bytes& buffer) {
  encodeVideoFrameHead(frame, desk, std::nullopt, buffer);
}

void TavrelBinaryCodec::encodeVideoFrameHead(const VideoFrameData& frame, std::optional<std::uint16_t> desk,
                                             std::optional<std::uint8_t> prefix, Bytes& buffer) {
  const auto capacity = videoFrameCapacity(frame, prefix.has_value(), desk.has_value()) - frame.bufferData.size();
  auto writer = BinaryWriter::recycling(std::move(buffer), static_cast<std::int64_t>(capacity));
  if (prefix) writer.writeUInt8(*prefix);
  if (desk) {
    writer.writeUInt8(rawValue(TavrelMessageType::deskScoped));
    writer.writeUInt16(*desk);
  }
  writer.writeUInt8(rawValue(TavrelMessageType::videoFrame));
  writeVideoFrameHead(writer, frame);
  buffer = writer.finalize();
}

Bytes TavrelBinaryCodec::encodeDeskVideoFrame(const VideoFrameData& frame, std::uint16_t desk,
                                              std::optional<std::uint8_t> prefix) {
  Bytes buffer;
  encodeDeskVideoFrame(frame, desk, prefix, buffer);
  return buffer;
}

void TavrelBinaryCodec::encodeDeskVideoFrame(const VideoFrameData& frame, std::uint16_t desk,
                                             std::optional<std::uint8_t> prefix, Bytes& buffer) {
  const auto capacity = videoFrameCapacity(frame, prefix.has_value(), true);
  auto writer = BinaryWriter::recycling(std::move(buffer), static_cast<std::int64_t>(capacity));
  if (prefix) writer.writeUInt8(*prefix);
  writer.writeUInt8(rawValue(TavrelMessageType::deskScoped));
  writer.writeUInt16(desk);
  writer.writeUInt8(rawValue(TavrelMessageType::videoFrame));
  writeVideoFrameBody(writer, frame);
  buffer = writer.finalize();
}

WireResult<TavrelMessage> TavrelBinaryCodec::decode(const ByteBuffer& bytes) { return decodeMessage(bytes); }

WireResult<TavrelMessage> TavrelBinaryCodec::decode(ByteView bytes) { return decodeMessage(ByteBuffer::copyOf(bytes)); }

}  // namespace tavrel
