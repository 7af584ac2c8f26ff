// A phone's camera frame to the picture a reader of the virtual camera gets, at 1280 x 720:
// FFmpeg's decode alone, beside the same decode followed by what the host adds (fitting the
// picture to the camera's size, handing it to the camera, choosing the reader's picture and
// copying it into a stream buffer). Reports the medians and their ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/camera/camera_picture_fit.h"
#include "platform/camera/virtual_camera_pictures.h"
#include "platform/video/linux/ffmpeg_decoder_backend.h"
#include "platform/video/linux/x265_encoder_backend.h"
#include "platform/video/test_pattern.h"

namespace tavrel {
namespace {

constexpr int kCameraBenchWidth = 1280;
constexpr int kCameraBenchHeight = 720;
constexpr int kCameraBenchFrames = 30;

MediaTime cameraBenchTime(std::int64_t index) { return MediaTime::make(index * 20, 600); }

std::vector<EncodedSample> cameraClip() {
  X265EncoderBackend backend;
  auto session = backend.createSession({kCameraBenchWidth, kCameraBenchHeight, true});
  std::vector<EncodedSample> samples;
  if (!session) return samples;
  using namespace encoder_property;
  for (const EncoderProperty& property : std::vector<EncoderProperty>{
           RealTime{true}, AllowFrameReordering{false}, ExpectedFrameRate{30}, AverageBitRate{4'000'000}}) {
    (*session)->setProperty(property);
  }
  (*session)->prepareToEncode();
  std::mutex mutex;
  for (int i = 0; i < kCameraBenchFrames; ++i) {
    auto picture = PixelBuffer::make(PixelFormat::nv12, kCameraBenchWidth, kCameraBenchHeight);
    drawTestPattern(*picture, i);
    (*session)->encode(picture, cameraBenchTime(i), cameraBenchTime(1), i == 0,
                       [&](VideoStatus, std::optional<EncodedSample> sample) {
                         std::lock_guard lock(mutex);
                         if (sample) samples.push_back(std::move(*sample));
                       });
  }
  (*session)->completeFrames();
  return samples;
}

double cameraMedianMs(std::vector<double> times) {
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2] * 1000;
}

void BM_CameraFrameToReader720p(benchmark::State& state) {
  const auto samples = cameraClip();
  FfmpegDecoderBackend decoders;
  const auto format = samples.empty() ? std::unexpected(VideoStatus::badData)
                                      : decoders.makeFormatDescription(samples[0].parameterSets);
  auto session = format ? decoders.createSession(*format, {}) : std::unexpected(format.error());
  if (!session) {
    state.SkipWithError("no decoder session");
    return;
  }
  VirtualCameraPictures pictures("Tavrel Camera", "Open Tavrel on your Mac");
  PictureScaler scaler;
  std::vector<std::uint8_t> streamBuffer(kCameraBenchWidth * kCameraBenchHeight * 3 / 2);
  std::vector<double> decodeOnly, toReader;
  std::size_t next = 0;
  const auto decodeOne = [&](bool withCamera) {
    const EncodedSample& sample = samples[next++ % samples.size()];
    std::shared_ptr<const PixelBuffer> decoded;
    const auto start = std::chrono::steady_clock::now();
    (*session)->decode(sample.data, {sample.presentationTime, sample.decodeTime, sample.duration},
                       [&](VideoStatus, std::optional<DecodedPicture> picture) {
                         if (picture) decoded = picture->picture;
                       });
    (*session)->waitForPendingFrames();
    if (withCamera && decoded) {
      auto fitted = fitCameraPicture(decoded, kCameraBenchWidth, kCameraBenchHeight, scaler);
      const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      pictures.present(fitted, now);
      const auto seen = pictures.pictureAt(now, kCameraBenchWidth, kCameraBenchHeight);
      std::uint8_t* out = streamBuffer.data();
      for (int plane = 0; seen && plane < 3; ++plane) {
        for (int row = 0; row < seen->image->planeHeight(plane); ++row) {
          const auto bytes = static_cast<std::size_t>(seen->image->planeRowBytes(plane));
          std::memcpy(out, seen->image->plane(plane) + static_cast<std::ptrdiff_t>(row) * seen->image->stride(plane),
                      bytes);
          out += bytes;
        }
      }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // The clip is decoded in order, so each round starts from its key frame.
  for (auto _ : state) {
    for (int i = 0; i < kCameraBenchFrames; ++i) decodeOnly.push_back(decodeOne(false));
    for (int i = 0; i < kCameraBenchFrames; ++i) toReader.push_back(decodeOne(true));
  }
  const double bare = cameraMedianMs(decodeOnly), ours = cameraMedianMs(toReader);
  state.counters["decode_p50_ms"] = bare;
  state.counters["to_reader_p50_ms"] = ours;
  state.counters["ratio"] = bare > 0 ? ours / bare : 0;
}
BENCHMARK(BM_CameraFrameToReader720p)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel
