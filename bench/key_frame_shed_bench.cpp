// Frames shed around a key frame at 1920 x 1080, 60 frames a second: whole-screen captures
// handed to H265Encoder as borrowed frames at the capture's pace (as a whole-display viewer's
// are), a small box moving on a still picture, and a key frame asked for in the middle of
// second after the first, as the periodic key frame comes. `shed_per_key_frame` counts the frames the
// encoder shed (goal 0); `steady_shed` the frames shed in the seconds' other halves, beside it.
// TAVREL_LOG_STDERR=0 keeps the encoder's lines quiet.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/thread_pool.h"
#include "core/media/h265_encoder.h"
#include "platform/video/linux/x265_encoder_backend.h"
#include "platform/video/test_pattern.h"

namespace tavrel {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kSeconds = 4;
constexpr int kFrameRate = 60;

using Clock = std::chrono::steady_clock;

void BM_ShedAroundAKeyFrame1080p60(benchmark::State& state) {
  auto backend = std::make_shared<X265EncoderBackend>();
  ThreadPool threads(2);
  auto encoder = H265Encoder::make(backend, threads);
  std::atomic<int> delivered{0};
  encoder->setCallbacks({[&](const VideoFrameData&) { delivered.fetch_add(1); }, nullptr, nullptr});
  if (!encoder->configure(kWidth, kHeight, 1.0)) {
    state.SkipWithError("no encoder session");
    return;
  }
  encoder->start();
  // Captures come from a small ring, as the capture's buffers do.
  std::vector<std::shared_ptr<PixelBuffer>> ring;
  for (int i = 0; i < 6; ++i) ring.push_back(PixelBuffer::make(backend->preferredPixelFormat(), kWidth, kHeight));
  for (auto& picture : ring) drawTestPattern(*picture, 0);

  std::int64_t keyShed = 0;
  std::int64_t steadyShed = 0;
  int keys = 1;  // the stream's first
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int frame = 0; frame < kSeconds * kFrameRate; ++frame) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(frame * 1'000'000 / kFrameRate));
      const int inSecond = frame % kFrameRate;
      if (inSecond == kFrameRate / 2 || inSecond == 0) {
        const auto shed = encoder->pendingShedCounter().drain().count;
        // The first half of each second holds its key frame (the stream's own in the first).
        (inSecond == kFrameRate / 2 ? keyShed : steadyShed) += shed;
      }
      if (inSecond == kFrameRate / 2 - 10 && frame > kFrameRate) {
        encoder->requestKeyFrame();
        ++keys;
      }
      auto& picture = ring[static_cast<std::size_t>(frame) % ring.size()];
      const int x = (frame * 8) % (kWidth - 200);
      for (int row = 400; row < 600; ++row) {
        std::memset(picture->plane(0) + static_cast<std::ptrdiff_t>(row) * picture->stride(0), 16, kWidth);
        std::memset(picture->plane(0) + static_cast<std::ptrdiff_t>(row) * picture->stride(0) + x, 235, 200);
      }
      encoder->encodeBorrowed(picture, MediaTime::make(frame * 10, 600), MediaTime::make(10, 600), 0, 0, kWidth,
                              kHeight);
    }
  }
  encoder->stop();
  state.counters["shed_per_key_frame"] = keys > 0 ? static_cast<double>(keyShed) / keys : 0.0;
  state.counters["steady_shed"] = static_cast<double>(steadyShed);
  state.counters["delivered"] = delivered.load();
}
BENCHMARK(BM_ShedAroundAKeyFrame1080p60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tavrel
