#pragma once

#include <cstdint>
#include <memory>

#include "platform/video/decoder_backend.h"
#include "platform/video/encoder_backend.h"

namespace tavrel {

// Which codec backends the process uses: the simulated ones (tests, demo runs without real
// video) or the real ones (libx265 for encoding, FFmpeg for decoding).
enum class VideoBackendKind : std::uint8_t { simulated, real };

// A simulated backend made here answers on its own threads (SimDelivery::worker); tests
// that steer one make SimEncoderBackend / SimDecoderBackend themselves.
std::shared_ptr<EncoderBackend> makeEncoderBackend(VideoBackendKind kind);
std::shared_ptr<DecoderBackend> makeDecoderBackend(VideoBackendKind kind);

}  // namespace tavrel
