#pragma once

#include "platform/video/decoder_backend.h"

namespace tavrel {

// HEVC decoding with FFmpeg's decoder (libavcodec), tuned for latency: one decoding thread
// and low-delay output, so a picture comes out of the sample that holds it. Samples are
// checked and rewritten with Annex B start codes on the caller's thread; the parameter sets
// are given to the decoder as its extradata when the session opens. Each session decodes on
// its own worker thread, which is also the thread its handlers run on.
//
// Damaged pictures are answered with `decodeFailed`, not shown: those the library marks
// as damaged or fails on, and every picture that is not a random-access point while no
// random-access point has decoded since the session began or since the last failure (the
// library would show it over grey stand-ins for the references it lacks). The library's
// own log lines for this session are lowered to its debug level: the statuses carry the
// failures instead.
class FfmpegDecoderBackend final : public DecoderBackend {
 public:
  std::string_view name() const override { return "ffmpeg-hevc"; }
  std::expected<std::unique_ptr<DecoderSession>, VideoStatus> createSession(
      const HevcFormatDescription& format, const DecoderSessionOptions& options) override;
};

}  // namespace tavrel
