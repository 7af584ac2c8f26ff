#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "core/models/audio_stream_types.h"

namespace tavrel {

// A WAV file as the phone's microphone: its sound (16-bit PCM, any channels, mixed down to
// mono) resampled to 48 kHz when it is not, encoded to AAC-ELD (mono, 32 kbit/s) and handed
// out as bundles of two packets, one bundle every 20 ms of sound, in sequence.
class ClientMicSender {
 public:
  static std::expected<ClientMicSender, std::string> load(const std::filesystem::path& file);

  const AudioStreamFormat& format() const { return format_; }
  // The next bundle; false once the file's sound has all been sent.
  bool next(AudioBundle& bundle);
  std::size_t bundleCount() const { return packets_.size() / 2; }
  static constexpr double bundleSeconds = 0.02;

 private:
  AudioStreamFormat format_;
  std::vector<Bytes> packets_;
  std::size_t sent_ = 0;
  std::uint32_t sequence_ = 0;
};

}  // namespace tavrel
