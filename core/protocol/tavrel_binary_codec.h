#pragma once

#include <cstdint>
#include <optional>

#include "base/byte_buffer.h"
#include "core/models/video_frame_data.h"
#include "core/protocol/binary_reader.h"
#include "core/protocol/tavrel_message.h"
#include "core/protocol/tavrel_message_type.h"
#include "core/protocol/tavrel_protocol_error.h"

namespace tavrel {

// Turns messages into bytes and back: one type byte, then the payload. Pure functions, free
// of shared state; any thread may call them at once. A buffer passed to an `into` overload
// must not be used by another thread during the call.
class TavrelBinaryCodec {
 public:
  static Bytes encode(const TavrelMessage& message);

  // Video frames (`videoFrame`, `cameraFrame`, and `deskScoped` around a `videoFrame`) are
  // written straight into `buffer`, keeping its storage, so a sender can keep one buffer per
  // client for frame after frame. Any other message replaces the buffer's content (and
  // releases its storage) with `encode(message)`.
  static void encode(const TavrelMessage& message, Bytes& buffer);

  // Room around a body encoded into a buffer: `front` zero bytes before it, and capacity for
  // `back` more bytes after it, so a sealer can work in place (its nonce before the body, its
  // tag after) without moving or reallocating the body.
  struct Room {
    std::size_t front = 0;
    std::size_t back = 0;
  };
  // Any message into `buffer` (its storage kept), with room around it.
  static void encode(const TavrelMessage& message, Bytes& buffer, Room room);

  // u32 little-endian body length, then the body.
  static Bytes encodeWithLengthPrefix(const TavrelMessage& message);
  static Bytes encodeWithLengthPrefix(ByteView body);
  // The u32 length word at the front of a frame encoded behind 4 bytes of room: the length of
  // everything after those 4 bytes.
  static void fillLengthPrefix(Bytes& frame);

  // The frame body after an optional prefix byte (a stream-kind byte, for instance) and the
  // type byte `as` (`videoFrame` or `cameraFrame`), built without an intermediate message.
  static Bytes encodeVideoFrame(const VideoFrameData& frame, std::optional<std::uint8_t> prefix,
                                TavrelMessageType as);
  static void encodeVideoFrame(const VideoFrameData& frame, std::optional<std::uint8_t> prefix,
                               TavrelMessageType as, Bytes& buffer);

  static void encodeVideoFrame(const VideoFrameData& frame, TavrelMessageType as, Bytes& buffer, Room room);

  // A `videoFrame` for one desk; without a prefix it is exactly `encode` of `deskScoped`
  // around the same `videoFrame`.
  static Bytes encodeDeskVideoFrame(const VideoFrameData& frame, std::uint16_t desk,
                                    std::optional<std::uint8_t> prefix);
  static void encodeDeskVideoFrame(const VideoFrameData& frame, std::uint16_t desk,
                                   std::optional<std::uint8_t> prefix, Bytes& buffer);
  static void encodeDeskVideoFrame(const VideoFrameData& frame, std::uint16_t desk, Bytes& buffer, Room room);

  // A `videoFrame` (with `desk`: inside its `deskScoped`) up to its picture: everything that
  // `encode` writes before the bytes of `frame.bufferData`, which follow it on the wire. A
  // sealer takes the two parts where they lie instead of joining them first.
  static void encodeVideoFrameHead(const VideoFrameData& frame, std::optional<std::uint16_t> desk, Bytes& buffer);
  // The same head behind a prefix byte, as `encodeVideoFrame` and `encodeDeskVideoFrame` lay it out.
  static void encodeVideoFrameHead(const VideoFrameData& frame, std::optional<std::uint16_t> desk,
                                   std::optional<std::uint8_t> prefix, Bytes& buffer);

  // Bytes after the last known field are ignored. A received frame's `bufferData` is a slice
  // of `bytes` and keeps them alive.
  static WireResult<TavrelMessage> decode(const ByteBuffer& bytes);
  // Copies the bytes once, then decodes them.
  static WireResult<TavrelMessage> decode(ByteView bytes);

  TavrelBinaryCodec() = delete;
};

}  // namespace tavrel
