// Raw speed of the real video backends at 1280 x 720, for reference when the media layer's
// own overhead is measured on top of them.

#include <benchmark/benchmark.h>

#include <mutex>

#include "platform/video/linux/ffmpeg_decoder_backend.h"
#include "platform/video/linux/x265_encoder_backend.h"
#include "platform/video/test_pattern.h"

namespace tavrel {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kPictures = 60;

std::vector<std::shared_ptr<const PixelBuffer>> pictures(TestPatternKind kind) {
  std::vector<std::shared_ptr<const PixelBuffer>> out;
  for (int i = 0; i < kPictures; ++i) {
    auto picture = PixelBuffer::make(PixelFormat::nv12, kWidth, kHeight);
    drawTestPattern(*picture, i, kind);
    out.push_back(std::move(picture));
  }
  return out;
}

std::unique_ptr<EncoderSession> openEncoder(EncoderBackend& backend) {
  using namespace encoder_property;
  auto session = backend.createSession({kWidth, kHeight, true});
  if (!session) return nullptr;
  for (const EncoderProperty& property :
       std::vector<EncoderProperty>{RealTime{true}, AllowFrameReordering{false}, ExpectedFrameRate{60},
                                    AverageBitRate{8'000'000}, DataRateLimits{8'000'000 * 1.5 / 8, 1.0}}) {
    (*session)->setProperty(property);
  }
  (*session)->prepareToEncode();
  return std::move(*session);
}

MediaTime frameTime(std::int64_t index) { return MediaTime::make(index * 10, 600); }

// Frames in flight at once: 1 measures the latency of one frame end to end, 3 the window
// the media layer keeps.
void BM_X265Encode720p(benchmark::State& state) {
  const auto kind = state.range(0) == 0 ? TestPatternKind::smooth : TestPatternKind::detailed;
  const auto inFlight = static_cast<int>(state.range(1));
  const auto sources = pictures(kind);
  X265EncoderBackend backend;
  auto session = openEncoder(backend);
  if (!session) {
    state.SkipWithError("no encoder session");
    return;
  }
  std::mutex mutex;
  std::size_t bytes = 0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    for (int i = 0; i < inFlight; ++i) {
      session->encode(sources[static_cast<std::size_t>(frames % kPictures)], frameTime(frames), frameTime(1), false,
                      [&](VideoStatus, std::optional<EncodedSample> sample) {
                        std::lock_guard lock(mutex);
                        if (sample) bytes += sample->data.size();
                      });
      ++frames;
    }
    session->completeFrames();
  }
  state.SetItemsProcessed(frames);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["bytesPerFrame"] = static_cast<double>(bytes) / static_cast<double>(std::max<std::int64_t>(frames, 1));
}
BENCHMARK(BM_X265Encode720p)
    ->ArgNames({"detailed", "inFlight"})
    ->Args({0, 1})
    ->Args({0, 3})
    ->Args({1, 1})
    ->Args({1, 3})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_FfmpegDecode720p(benchmark::State& state) {
  const auto sources = pictures(TestPatternKind::smooth);
  X265EncoderBackend encoders;
  auto encoder = openEncoder(encoders);
  std::vector<EncodedSample> samples;
  std::mutex mutex;
  for (int i = 0; encoder && i < kPictures; ++i) {
    encoder->encode(sources[static_cast<std::size_t>(i)], frameTime(i), frameTime(1), i == 0,
                    [&](VideoStatus, std::optional<EncodedSample> sample) {
                      std::lock_guard lock(mutex);
                      if (sample) samples.push_back(std::move(*sample));
                    });
  }
  if (encoder) encoder->completeFrames();
  FfmpegDecoderBackend decoders;
  if (samples.empty()) {
    state.SkipWithError("nothing encoded");
    return;
  }
  const auto format = decoders.makeFormatDescription(samples[0].parameterSets);
  auto session = format ? decoders.createSession(*format, {}) : std::unexpected(format.error());
  if (!session) {
    state.SkipWithError("no decoder session");
    return;
  }
  std::int64_t frames = 0;
  for (auto _ : state) {
    // The clip starts with its key frame, so it can be decoded again and again.
    for (const EncodedSample& sample : samples) {
      (*session)->decode(sample.data, {sample.presentationTime, sample.decodeTime, sample.duration},
                         [](VideoStatus, std::optional<DecodedPicture>) {});
    }
    (*session)->waitForPendingFrames();
    frames += static_cast<std::int64_t>(samples.size());
  }
  state.SetItemsProcessed(frames);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FfmpegDecode720p)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel
