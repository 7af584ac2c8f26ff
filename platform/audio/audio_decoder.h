#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_buffer.h"

namespace tavrel {

// Decodes one compressed audio stream to interleaved float samples. A plain value without
// locks: its owner serialises the calls.
class AudioDecoder {
 public:
  virtual ~AudioDecoder() = default;
  // Appends the packet's samples, interleaved, full scale -1 ... 1; an error for a packet the
  // decoder refuses (the stream goes on with the next).
  virtual std::expected<void, std::string> decode(ByteView packet, std::vector<float>& interleaved) = 0;
  virtual int channels() const = 0;
  virtual int sampleRate() const = 0;

  // An AAC decoder (AAC-ELD included) configured by its AudioSpecificConfig; FFmpeg's.
  static std::expected<std::unique_ptr<AudioDecoder>, std::string> makeAac(ByteView audioSpecificConfig);
};

}  // namespace tavrel
