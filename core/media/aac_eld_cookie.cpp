#include "core/media/aac_eld_cookie.h"

#include <array>

#include "core/media/aac_eld_bits.h"

namespace tavrel {
namespace {

constexpr std::uint32_t eldObjectType = 39;
constexpr std::array<std::uint32_t, 13> sampleRates{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                    22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

std::string_view describe(AacEldCookieError error) {
  switch (error) {
    case AacEldCookieError::empty: return "empty cookie";
    case AacEldCookieError::truncated: return "cookie ends inside a field";
    case AacEldCookieError::notEld: return "not AAC-ELD (audio object type 39)";
    case AacEldCookieError::badSampleRate: return "reserved or zero sample rate";
    case AacEldCookieError::unsupportedChannels: return "channel configuration other than mono or stereo";
    case AacEldCookieError::resilienceFlags: return "data resilience flags set";
    case AacEldCookieError::sbrUnsupported: return "low-delay SBR present";
    case AacEldCookieError::badExtension: return "ELD extension runs past the end";
    case AacEldCookieError::errorProtection: return "error protection configuration";
    case AacEldCookieError::trailingData: return "data after the configuration";
  }
  return "unknown cookie error";
}

Bytes makeAacEldCookie(const AacEldConfig& config) {
  Bytes out;
  {
    aac::BitWriter w(out);
    w.put(31, 5);                       // audioObjectType escape
    w.put(eldObjectType - 32, 6);       // audioObjectTypeExt: 39
    std::uint32_t index = 15;
    for (std::uint32_t i = 0; i < sampleRates.size(); ++i) {
      if (sampleRates[i] == config.sampleRate) index = i;
    }
    w.put(index, 4);
    if (index == 15) w.put(config.sampleRate & 0xFFFFFFu, 24);
    w.put(config.channels, 4);          // channelConfiguration
    // ELDSpecificConfig
    w.put(config.frameLength == 480 ? 1 : 0, 1);  // frameLengthFlag
    w.put(0, 1);                        // aacSectionDataResilienceFlag
    w.put(0, 1);                        // aacScalefactorDataResilienceFlag
    w.put(0, 1);                        // aacSpectralDataResilienceFlag
    w.put(0, 1);                        // ldSbrPresentFlag
    w.put(0, 4);                        // eldExtType: ELDEXT_TERM
    w.put(0, 2);                        // epConfig
  }
  return out;
}

std::expected<AacEldConfig, AacEldCookieError> parseAacEldCookie(ByteView cookie) {
  if (cookie.empty()) return std::unexpected(AacEldCookieError::empty);
  aac::BitReader r(cookie);
  const auto truncated = [&] { return r.overrun(); };
  std::uint32_t objectType = r.get(5);
  if (objectType == 31) objectType = 32 + r.get(6);
  if (truncated()) return std::unexpected(AacEldCookieError::truncated);
  if (objectType != eldObjectType) return std::unexpected(AacEldCookieError::notEld);

  AacEldConfig config;
  const std::uint32_t index = r.get(4);
  if (index == 15) {
    config.sampleRate = r.get(24);
    if (truncated()) return std::unexpected(AacEldCookieError::truncated);
    if (config.sampleRate == 0) return std::unexpected(AacEldCookieError::badSampleRate);
  } else if (index < sampleRates.size()) {
    config.sampleRate = sampleRates[index];
  } else {
    if (truncated()) return std::unexpected(AacEldCookieError::truncated);
    return std::unexpected(AacEldCookieError::badSampleRate);
  }
  const std::uint32_t channelConfiguration = r.get(4);
  if (truncated()) return std::unexpected(AacEldCookieError::truncated);
  if (channelConfiguration == 0 || channelConfiguration > 2) {
    return std::unexpected(AacEldCookieError::unsupportedChannels);
  }
  config.channels = static_cast<std::uint8_t>(channelConfiguration);

  config.frameLength = r.get(1) ? 480 : 512;
  const std::uint32_t resilience = r.get(3);
  const std::uint32_t ldSbr = r.get(1);
  if (truncated()) return std::unexpected(AacEldCookieError::truncated);
  if (resilience != 0) return std::unexpected(AacEldCookieError::resilienceFlags);
  if (ldSbr != 0) return std::unexpected(AacEldCookieError::sbrUnsupported);
  for (;;) {
    const std::uint32_t extType = r.get(4);
    if (truncated()) return std::unexpected(AacEldCookieError::truncated);
    if (extType == 0) break;  // ELDEXT_TERM
    std::uint32_t length = r.get(4);
    if (length == 15) {
      const std::uint32_t add = r.get(8);
      length += add;
      if (add == 255) length += r.get(16);
    }
    if (truncated()) return std::unexpected(AacEldCookieError::truncated);
    if (static_cast<std::size_t>(length) * 8 > r.bitsLeft()) return std::unexpected(AacEldCookieError::badExtension);
    for (std::uint32_t i = 0; i < length; ++i) r.get(8);
  }
  const std::uint32_t epConfig = r.get(2);
  if (truncated()) return std::unexpected(AacEldCookieError::truncated);
  if (epConfig >= 2) return std::unexpected(AacEldCookieError::errorProtection);
  // What is left must be the zero bits that pad the last byte.
  if (r.bitsLeft() >= 8) return std::unexpected(AacEldCookieError::trailingData);
  if (r.get(static_cast<int>(r.bitsLeft())) != 0) return std::unexpected(AacEldCookieError::trailingData);
  return config;
}

}  // namespace tavrel
