#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "core/models/data_saver_mode.h"
#include "core/models/wire_enum.h"

namespace tavrel {

// How one compressed audio stream is encoded; announced once before any audio.
struct AudioStreamFormat {
  std::uint32_t codec = 0;  // four-character code, most significant byte first
  std::uint32_t sampleRate = 0;
  std::uint8_t channels = 0;
  std::uint32_t framesPerPacket = 0;
  std::uint32_t bitrate = 0;
  Bytes magicCookie;  // the decoder's configuration; may be empty

  // Milliseconds of sound in one packet; 0 without a rate or a packet size.
  double packetMillis() const;
  // Milliseconds of sound in one bundle of `audioPacketsPerBundle` packets.
  double bundleMillis() const;
  // The codec's four characters; a byte outside printable ASCII shows as "?".
  std::string codecLabel() const;

  bool operator==(const AudioStreamFormat&) const = default;
};

// One group of encoded audio packets, oldest first.
struct AudioBundle {
  std::uint32_t sequence = 0;  // wraps from 4294967295 to 0
  std::uint64_t hostTimeNanos = 0;
  std::vector<Bytes> packets;

  // The bytes of all packets together.
  std::int64_t byteCount() const;

  bool operator==(const AudioBundle&) const = default;
};

// The quality tier of the Mac's sound a client gets.
enum class AudioProfile : std::uint8_t { standard = 0, reduced = 1 };

inline constexpr std::array<AudioProfile, 2> allAudioProfiles{AudioProfile::standard, AudioProfile::reduced};

template <>
constexpr std::optional<AudioProfile> fromRawValue<AudioProfile>(std::uint8_t raw) {
  return wire_enum_detail::inRange<AudioProfile>(raw, 0, 1);
}
// Anything but 0 is the more economical tier.
template <>
constexpr AudioProfile fromWire<AudioProfile>(std::uint8_t raw) {
  return raw == 0 ? AudioProfile::standard : AudioProfile::reduced;
}

constexpr AudioProfile audioProfileForDataSaver(DataSaverMode mode) {
  return mode == DataSaverMode::reduced ? AudioProfile::reduced : AudioProfile::standard;
}
std::uint32_t channelCount(AudioProfile profile);
std::uint32_t bitrate(AudioProfile profile);
// Appended to log lines: "" or " audio=reduced".
std::string_view logToken(AudioProfile profile);

// The rate the encoder will really use: the request when the encoder accepts it, else the
// highest accepted rate below it, else the lowest accepted rate. None when the encoder
// accepts no rate at all.
std::optional<std::uint32_t> snapBitrate(std::uint32_t requested, std::span<const std::uint32_t> applicable);

}  // namespace tavrel
