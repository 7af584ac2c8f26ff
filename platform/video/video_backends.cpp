#include "platform/video/video_backends.h"

#include "platform/video/linux/ffmpeg_decoder_backend.h"
#include "platform/video/linux/x265_encoder_backend.h"
#include "platform/video/sim/sim_decoder_backend.h"
#include "platform/video/sim/sim_encoder_backend.h"

namespace tavrel {

std::shared_ptr<EncoderBackend> makeEncoderBackend(VideoBackendKind kind) {
  if (kind == VideoBackendKind::real) return std::make_shared<X265EncoderBackend>();
  return std::make_shared<SimEncoderBackend>();
}

std::shared_ptr<DecoderBackend> makeDecoderBackend(VideoBackendKind kind) {
  if (kind == VideoBackendKind::real) return std::make_shared<FfmpegDecoderBackend>();
  return std::make_shared<SimDecoderBackend>();
}

}  // namespace tavrel
