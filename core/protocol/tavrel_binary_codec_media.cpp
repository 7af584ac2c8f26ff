// Payloads of the audio, microphone and camera messages (the camera frame shares the video
// frame body and lives with the video family).

#include <limits>

#include "core/protocol/tavrel_binary_codec_payloads.h"

namespace tavrel::codec_detail {
namespace {

constexpr std::size_t maxBundlePackets = std::numeric_limits<std::uint8_t>::max();
constexpr std::size_t maxPacketBytes = std::numeric_limits<std::uint16_t>::max();

void writeFormat(BinaryWriter& w, const AudioStreamFormat& f) {
  w.writeUInt32(f.codec);
  w.writeUInt32(f.sampleRate);
  w.writeUInt8(f.channels);
  w.writeUInt32(f.framesPerPacket);
  w.writeUInt32(f.bitrate);
  w.writeData(f.magicCookie);
}

WireResult<AudioStreamFormat> readFormat(BinaryReader& r) {
  TAVREL_WIRE_READ(codec, r.readUInt32());
  TAVREL_WIRE_READ(sampleRate, r.readUInt32());
  TAVREL_WIRE_READ(channels, r.readUInt8());
  TAVREL_WIRE_READ(framesPerPacket, r.readUInt32());
  TAVREL_WIRE_READ(bitrate, r.readUInt32());
  TAVREL_WIRE_READ(magicCookie, r.readData());
  return AudioStreamFormat{codec, sampleRate, channels, framesPerPacket, bitrate, std::move(magicCookie)};
}

std::size_t formatSizeHint(const AudioStreamFormat& f) { return 21 + f.magicCookie.size(); }

// A bundle longer than its count byte, or a packet longer than its length field, is cut
// rather than refused: audio is better late and short than not at all.
void writeBundle(BinaryWriter& w, const AudioBundle& b) {
  w.writeUInt32(b.sequence);
  w.writeUInt64(b.hostTimeNanos);
  const std::size_t count = std::min(b.packets.size(), maxBundlePackets);
  w.writeUInt8(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const ByteView packet(b.packets[i]);
    const std::size_t length = std::min(packet.size(), maxPacketBytes);
    w.writeUInt16(static_cast<std::uint16_t>(length));
    w.writeRaw(packet.first(length));
  }
}

WireResult<AudioBundle> readBundle(BinaryReader& r) {
  TAVREL_WIRE_READ(sequence, r.readUInt32());
  TAVREL_WIRE_READ(hostTimeNanos, r.readUInt64());
  TAVREL_WIRE_READ(count, r.readUInt8());
  AudioBundle b{sequence, hostTimeNanos, {}};
  b.packets.reserve(reservationFor(count, maxBundlePackets, r.remainingByteCount(), 2));
  for (std::size_t i = 0; i < count; ++i) {
    TAVREL_WIRE_READ(length, r.readUInt16());
    TAVREL_WIRE_READ(packet, r.readRaw(length));
    b.packets.push_back(std::move(packet));
  }
  return b;
}

std::size_t bundleSizeHint(const AudioBundle& b) {
  std::size_t size = 13;
  const std::size_t count = std::min(b.packets.size(), maxBundlePackets);
  for (std::size_t i = 0; i < count; ++i) size += 2 + std::min(b.packets[i].size(), maxPacketBytes);
  return size;
}

}  // namespace

void writePayload(BinaryWriter& w, const msg::SetAudio& m) { w.writeBool(m.enabled); }
WireResult<msg::SetAudio> readPayload(BinaryReader& r, Tag<msg::SetAudio>) {
  TAVREL_WIRE_READ(enabled, r.readBool());
  return msg::SetAudio{enabled};
}

void writePayload(BinaryWriter& w, const msg::AudioFormat& m) { writeFormat(w, m.format); }
WireResult<msg::AudioFormat> readPayload(BinaryReader& r, Tag<msg::AudioFormat>) {
  TAVREL_WIRE_READ(format, readFormat(r));
  return msg::AudioFormat{std::move(format)};
}
std::size_t payloadSizeHint(const msg::AudioFormat& m) { return formatSizeHint(m.format); }

void writePayload(BinaryWriter& w, const msg::AudioBundle& m) { writeBundle(w, m.bundle); }
WireResult<msg::AudioBundle> readPayload(BinaryReader& r, Tag<msg::AudioBundle>) {
  TAVREL_WIRE_READ(bundle, readBundle(r));
  return msg::AudioBundle{std::move(bundle)};
}
std::size_t payloadSizeHint(const msg::AudioBundle& m) { return bundleSizeHint(m.bundle); }

void writePayload(BinaryWriter& w, const msg::AudioState& m) {
  w.writeBool(m.active);
  w.writeString(m.reason);
}
WireResult<msg::AudioState> readPayload(BinaryReader& r, Tag<msg::AudioState>) {
  TAVREL_WIRE_READ(active, r.readBool());
  TAVREL_WIRE_READ(reason, r.readString());
  return msg::AudioState{active, std::move(reason)};
}
std::size_t payloadSizeHint(const msg::AudioState& m) { return 5 + m.reason.size(); }

void writePayload(BinaryWriter& w, const msg::SetMic& m) { w.writeBool(m.enabled); }
WireResult<msg::SetMic> readPayload(BinaryReader& r, Tag<msg::SetMic>) {
  TAVREL_WIRE_READ(enabled, r.readBool());
  return msg::SetMic{enabled};
}

void writePayload(BinaryWriter& w, const msg::MicFormat& m) { writeFormat(w, m.format); }
WireResult<msg::MicFormat> readPayload(BinaryReader& r, Tag<msg::MicFormat>) {
  TAVREL_WIRE_READ(format, readFormat(r));
  return msg::MicFormat{std::move(format)};
}
std::size_t payloadSizeHint(const msg::MicFormat& m) { return formatSizeHint(m.format); }

void writePayload(BinaryWriter& w, const msg::MicBundle& m) { writeBundle(w, m.bundle); }
WireResult<msg::MicBundle> readPayload(BinaryReader& r, Tag<msg::MicBundle>) {
  TAVREL_WIRE_READ(bundle, readBundle(r));
  return msg::MicBundle{std::move(bundle)};
}
std::size_t payloadSizeHint(const msg::MicBundle& m) { return bundleSizeHint(m.bundle); }

void writePayload(BinaryWriter& w, const msg::MicState& m) {
  w.writeBool(m.active);
  w.writeString(m.reason);
}
WireResult<msg::MicState> readPayload(BinaryReader& r, Tag<msg::MicState>) {
  TAVREL_WIRE_READ(active, r.readBool());
  TAVREL_WIRE_READ(reason, r.readString());
  return msg::MicState{active, std::move(reason)};
}
std::size_t payloadSizeHint(const msg::MicState& m) { return 5 + m.reason.size(); }

void writePayload(BinaryWriter& w, const msg::SetHostMute& m) { w.writeBool(m.enabled); }
WireResult<msg::SetHostMute> readPayload(BinaryReader& r, Tag<msg::SetHostMute>) {
  TAVREL_WIRE_READ(enabled, r.readBool());
  return msg::SetHostMute{enabled};
}

void writePayload(BinaryWriter& w, const msg::HostMuteState& m) {
  w.writeBool(m.active);
  w.writeString(m.reason);
}
WireResult<msg::HostMuteState> readPayload(BinaryReader& r, Tag<msg::HostMuteState>) {
  TAVREL_WIRE_READ(active, r.readBool());
  TAVREL_WIRE_READ(reason, r.readString());
  return msg::HostMuteState{active, std::move(reason)};
}
std::size_t payloadSizeHint(const msg::HostMuteState& m) { return 5 + m.reason.size(); }

void writePayload(BinaryWriter& w, const msg::SetCamera& m) {
  w.writeBool(m.enabled);
  w.writeBool(m.userInitiated);
}
// Older clients send no `userInitiated`; their camera requests were always the user's.
WireResult<msg::SetCamera> readPayload(BinaryReader& r, Tag<msg::SetCamera>) {
  TAVREL_WIRE_READ(enabled, r.readBool());
  msg::SetCamera m{enabled, true};
  if (r.remainingByteCount() >= 1) {
    TAVREL_WIRE_READ(userInitiated, r.readBool());
    m.userInitiated = userInitiated;
  }
  return m;
}

void writePayload(BinaryWriter& w, const msg::CameraState& m) {
  w.writeBool(m.active);
  w.writeString(m.reason);
}
WireResult<msg::CameraState> readPayload(BinaryReader& r, Tag<msg::CameraState>) {
  TAVREL_WIRE_READ(active, r.readBool());
  TAVREL_WIRE_READ(reason, r.readString());
  return msg::CameraState{active, std::move(reason)};
}
std::size_t payloadSizeHint(const msg::CameraState& m) { return 5 + m.reason.size(); }

void writePayload(BinaryWriter& w, const msg::CameraDemand& m) { w.writeBool(m.wanted); }
WireResult<msg::CameraDemand> readPayload(BinaryReader& r, Tag<msg::CameraDemand>) {
  TAVREL_WIRE_READ(wanted, r.readBool());
  return msg::CameraDemand{wanted};
}

}  // namespace tavrel::codec_detail
