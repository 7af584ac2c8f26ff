#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "base/byte_buffer.h"

namespace tavrel {

// The decoder configuration of an AAC-ELD stream: the MPEG-4 AudioSpecificConfig of audio
// object type 39 (ER AAC ELD) with its ELDSpecificConfig. It is the stream's magic cookie in
// `AudioStreamFormat`.
struct AacEldConfig {
  std::uint32_t sampleRate = 48'000;
  std::uint8_t channels = 2;            // 1 or 2 (channel configurations 1 and 2)
  std::uint32_t frameLength = 480;      // 480 or 512 samples a frame (frameLengthFlag)
  bool operator==(const AacEldConfig&) const = default;
};

// Why a cookie is not a configuration this stream's decoders take.
enum class AacEldCookieError : std::uint8_t {
  empty,                   // no bytes
  truncated,               // ends inside a field
  notEld,                  // an audio object type other than 39
  badSampleRate,           // a reserved sampling-frequency index, or an explicit rate of 0
  unsupportedChannels,     // channel configuration 0 (a program config element) or above 2
  resilienceFlags,         // section, scale-factor or spectral data resilience asked for
  sbrUnsupported,          // low-delay SBR present
  badExtension,            // an ELD extension runs past the end
  errorProtection,         // epConfig 2 or 3 (error protection specific config)
  trailingData,            // bytes after the configuration that are not zero padding
};

std::string_view describe(AacEldCookieError error);

// The AudioSpecificConfig for `config`: 4 bytes for 48 kHz, mono or stereo.
Bytes makeAacEldCookie(const AacEldConfig& config);

// Reads and validates an AudioSpecificConfig as `makeAacEldCookie` writes it, also accepting
// an explicit sample rate, 512-sample frames, ELD extensions (skipped) and epConfig 1.
std::expected<AacEldConfig, AacEldCookieError> parseAacEldCookie(ByteView cookie);

}  // namespace tavrel
