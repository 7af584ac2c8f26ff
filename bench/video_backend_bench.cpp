// Raw speed of the real video backends at 1280 x 720, for reference when the media layer's
// own overhead is measured on top of them; and how long each backend takes for a whole-screen
// change at 1920 x 1080 that follows a still screen, beside the same change in a stream.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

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
  // At one quality throughout: the speed floor would make a slow run code coarser, and quicker.
  X265EncoderBackend backend({.followMachineSpeed = false});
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

enum StillnessMode { stream, stillAwake, stillAsleep };

// Times `once` (its own answer, in seconds) for each iteration, after ten untimed calls (the
// libraries' first pictures fault in their buffers) and, when `afterStillness`, 150 ms of
// stillness before each; reports the median.
template <class Once>
void timeChanges(benchmark::State& state, bool afterStillness, Once once) {
  for (int i = 0; i < 10; ++i) once();
  std::vector<double> times;
  for (auto _ : state) {
    if (afterStillness) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const double seconds = once();
    times.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) state.counters["p50_ms"] = times[times.size() / 2] * 1000;
}

// Mode 0 in a stream, 1 after stillness with the cores awake, 2 without.
void stillnessModes(benchmark::internal::Benchmark* run) {
  run->ArgName("mode")->DenseRange(0, 2)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// One whole-screen colour change at 1080p, encoded: in a stream (each frame handed over as
// the one before is encoded: the limit), or after 150 ms of stillness with the cores kept
// awake (the backend's default) or not. Reports the median encode time from hand-over to
// answer; the stillness itself is not timed.
void BM_X265ChangeAfterStillness1080p(benchmark::State& state) {
  const auto mode = static_cast<StillnessMode>(state.range(0));
  constexpr int kFullWidth = 1920;
  constexpr int kFullHeight = 1080;
  X265EncoderOptions options;
  options.followMachineSpeed = false;  // one quality for every mode
  if (mode == stillAsleep) options.stillness.reset();
  X265EncoderBackend backend(options);
  auto session = backend.createSession({kFullWidth, kFullHeight, true});
  if (!session) {
    state.SkipWithError("no encoder session");
    return;
  }
  (*session)->setProperty(encoder_property::ExpectedFrameRate{60});
  (*session)->setProperty(encoder_property::AverageBitRate{20'000'000});
  std::vector<std::shared_ptr<const PixelBuffer>> colours;
  for (int i = 0; i < 3; ++i) {
    auto picture = PixelBuffer::make(PixelFormat::nv12, kFullWidth, kFullHeight);
    picture->fill(static_cast<std::uint8_t>(40 + 70 * i), static_cast<std::uint8_t>(200 - 60 * i),
                  static_cast<std::uint8_t>(90 + 50 * i));
    colours.push_back(std::move(picture));
  }
  std::int64_t frame = 0;
  auto encodeOne = [&] {
    std::promise<void> done;
    const auto start = std::chrono::steady_clock::now();
    (*session)->encode(colours[static_cast<std::size_t>(frame % 3)], frameTime(frame), frameTime(1), frame == 0,
                       [&](VideoStatus, std::optional<EncodedSample>) { done.set_value(); });
    done.get_future().wait();
    ++frame;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  timeChanges(state, mode != stream, encodeOne);
}
BENCHMARK(BM_X265ChangeAfterStillness1080p)->Apply(stillnessModes);

// The same whole-screen colour changes at 1080p, decoded: in a stream, or each after 150 ms
// of stillness with the cores kept awake (the backend's default) or not. Reports the median
// decode time from hand-over to answer.
void BM_FfmpegChangeAfterStillness1080p(benchmark::State& state) {
  const auto mode = static_cast<StillnessMode>(state.range(0));
  constexpr int kFullWidth = 1920;
  constexpr int kFullHeight = 1080;
  constexpr int kClip = 60;
  X265EncoderBackend encoders;
  auto encoder = encoders.createSession({kFullWidth, kFullHeight, true});
  if (!encoder) {
    state.SkipWithError("no encoder session");
    return;
  }
  (*encoder)->setProperty(encoder_property::AverageBitRate{20'000'000});
  std::vector<EncodedSample> samples;
  std::mutex mutex;
  for (int i = 0; i < kClip; ++i) {
    auto picture = PixelBuffer::make(PixelFormat::nv12, kFullWidth, kFullHeight);
    picture->fill(static_cast<std::uint8_t>(40 + 70 * (i % 3)), static_cast<std::uint8_t>(200 - 60 * (i % 3)),
                  static_cast<std::uint8_t>(90 + 50 * (i % 3)));
    (*encoder)->encode(picture, frameTime(i), frameTime(1), i == 0,
                       [&](VideoStatus, std::optional<EncodedSample> sample) {
                         std::lock_guard lock(mutex);
                         if (sample) samples.push_back(std::move(*sample));
                       });
    (*encoder)->completeFrames();
  }
  FfmpegDecoderOptions options;
  if (mode == stillAsleep) options.stillness.reset();
  FfmpegDecoderBackend decoders(options);
  const auto format = samples.empty() ? std::unexpected(VideoStatus::badParameter)
                                      : decoders.makeFormatDescription(samples[0].parameterSets);
  auto session = format ? decoders.createSession(*format, {}) : std::unexpected(format.error());
  if (!session) {
    state.SkipWithError("no decoder session");
    return;
  }
  std::size_t next = 0;
  auto decodeNext = [&] {
    // The clip starts with its key frame, so it can be decoded again and again.
    const EncodedSample& sample = samples[next++ % samples.size()];
    const auto start = std::chrono::steady_clock::now();
    (*session)->decode(sample.data, {sample.presentationTime, sample.decodeTime, sample.duration},
                       [](VideoStatus, std::optional<DecodedPicture>) {});
    (*session)->waitForPendingFrames();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  timeChanges(state, mode != stream, decodeNext);
}
BENCHMARK(BM_FfmpegChangeAfterStillness1080p)->Apply(stillnessModes);

}  // namespace
}  // namespace tavrel
