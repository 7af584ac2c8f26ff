#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "platform/system/wakeful_cores.h"
#include "platform/video/decoder_backend.h"

namespace tavrel {

// HEVC decoding with FFmpeg's decoder (libavcodec), tuned for latency: slice threads (the
// rows of a wavefront picture side by side, no picture held back) and low-delay output, so a
// picture comes out of the sample that holds it. Samples are checked and rewritten with
// Annex B start codes on the caller's thread; the parameter sets are given to the decoder as
// its extradata when the session opens. Each session decodes on its own worker thread, which
// is also the thread its handlers run on. As with the encoder, a sample that follows
// stillness is decoded with the process's cores kept awake (WakefulCores): the slice threads
// wait on each other row by row.
//
// Damaged pictures are answered with `decodeFailed`, not shown: those the library marks
// as damaged or fails on, and every picture that is not a random-access point while no
// random-access point has decoded since the session began or since the last failure (the
// library would show it over grey stand-ins for the references it lacks). The library's
// own log lines for this session are lowered to its debug level: the statuses carry the
// failures instead.
struct FfmpegDecoderOptions {
  // How long after the last decode a session counts as still; none: the cores are never kept
  // awake.
  std::optional<std::chrono::milliseconds> stillness = std::chrono::milliseconds(50);
};

class FfmpegDecoderBackend final : public DecoderBackend {
 public:
  explicit FfmpegDecoderBackend(FfmpegDecoderOptions options = {});
  std::string_view name() const override { return "ffmpeg-hevc"; }
  std::expected<std::unique_ptr<DecoderSession>, VideoStatus> createSession(
      const HevcFormatDescription& format, const DecoderSessionOptions& options) override;

  // Shared by the backend's sessions; none when the options keep no cores awake.
  const std::shared_ptr<WakefulCores>& wakefulCores() const { return wakefulCores_; }

 private:
  FfmpegDecoderOptions options_;
  std::shared_ptr<WakefulCores> wakefulCores_;
};

}  // namespace tavrel
