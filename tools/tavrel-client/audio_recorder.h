#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/models/audio_stream_types.h"
#include "platform/storage/storage_file.h"

namespace tavrel {

class AudioDecoder;

// The host's sound as a person can hear it: each bundle's packets decoded with the format's
// decoder and written to a WAV file (16-bit PCM at the stream's rate, in the first format's
// channels; a later format with other channels is mixed down or spread to them). A gap in
// the bundles' sequence is filled with silence so that the file keeps time. On one queue.
class ClientAudioRecorder {
 public:
  // Prints one line a notable event ("audio format ...", "audio bundle lost ...").
  using Say = std::function<void(const std::string&)>;

  static std::expected<ClientAudioRecorder, std::string> create(const std::filesystem::path& file, Say say);
  ClientAudioRecorder(ClientAudioRecorder&&) noexcept;
  ClientAudioRecorder& operator=(ClientAudioRecorder&&) noexcept;
  ~ClientAudioRecorder();

  void format(const AudioStreamFormat& format);
  void bundle(const AudioBundle& bundle);
  // Completes the file's header; the file is whole after this (or after destruction).
  void finish();

  std::int64_t framesWritten() const { return frames_; }
  std::int64_t bundlesReceived() const { return bundles_; }
  std::int64_t bundlesLost() const { return lost_; }

 private:
  ClientAudioRecorder(std::filesystem::path file, StorageFile out, Say say);
  void write(const std::vector<float>& interleaved, int channels);
  void writeSilence(std::int64_t frames);
  void append(const Bytes& bytes);

  std::filesystem::path file_;
  StorageFile out_;
  Say say_;
  std::unique_ptr<AudioDecoder> decoder_;
  std::optional<AudioStreamFormat> current_;
  int fileChannels_ = 0;
  int fileRate_ = 0;
  std::optional<std::uint32_t> lastSequence_;
  std::int64_t frames_ = 0;
  std::int64_t bundles_ = 0;
  std::int64_t lost_ = 0;
  std::int64_t refused_ = 0;
  std::int64_t writeFailures_ = 0;
  bool finished_ = false;
};

}  // namespace tavrel
