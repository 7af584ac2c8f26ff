// The reference client's share of the glass-to-client road at 1920 x 1080: turning a received
// frame into stream bytes, and decoding it to a picture with the system's decoder. The whole
// road (capture, encode, network, decode) has 30 ms at the median and must keep up with 60
// frames a second on 4 cores; the counters print that budget beside what the client takes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/thread_pool.h"
#include "core/media/h265_encoder.h"
#include "platform/video/test_pattern.h"
#include "platform/video/video_backends.h"
#include "tools/tavrel-client/frame_decoder.h"
#include "tools/tavrel-client/video_sink.h"

namespace tavrel {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 60;
constexpr double kRoadBudgetMs = 30;
constexpr double kFrameRateGoal = 60;

// One second of the moving test picture as the host sends it: a key frame, then deltas.
const std::vector<VideoFrameData>& stream() {
  static const std::vector<VideoFrameData> frames = [] {
    ThreadPool pool(4);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<VideoFrameData> out;
    auto encoder = H265Encoder::make(makeEncoderBackend(VideoBackendKind::real), pool);
    encoder->setCallbacks({.onEncodedFrame = [&](const VideoFrameData& frame) {
      std::lock_guard lock(mutex);
      out.push_back(frame);
      changed.notify_all();
    }});
    if (!encoder->configure(kWidth, kHeight, 1.0)) return out;
    encoder->start();
    const auto waitFor = [&](std::size_t count) {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(60), [&] { return out.size() >= count; });
    };
    for (int i = 0; i < kFrames; ++i) {
      waitFor(static_cast<std::size_t>(std::max(0, i - H265Encoder::maxFramesInFlight + 1)));
      auto buffer = encoder->checkoutBuffer();
      drawTestPattern(*buffer, i);
      encoder->encodeOwned(std::move(buffer), MediaTime::make(i * 10, 600), MediaTime::make(10, 600), 0, 0, kWidth,
                           kHeight);
    }
    waitFor(kFrames);
    encoder->stop();
    encoder->pause();
    return out;
  }();
  return frames;
}

void BM_ViewerStreamBytes1080p(benchmark::State& state) {
  const auto& frames = stream();
  if (frames.size() != kFrames) {
    state.SkipWithError("nothing encoded");
    return;
  }
  std::int64_t bytes = 0;
  VideoSink sink({.write = [&](ByteView written) {
                    bytes += static_cast<std::int64_t>(written.size());
                    return true;
                  },
                  .askForKeyFrame = nullptr});
  std::uint32_t sequence = 0;
  std::int64_t taken = 0;
  for (auto _ : state) {
    // The clip starts at its key frame, so it can be played again and again.
    const auto outcome = sink.take(frames[static_cast<std::size_t>(taken % kFrames)], sequence++, 0);
    benchmark::DoNotOptimize(outcome);
    ++taken;
  }
  state.SetItemsProcessed(taken);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ViewerStreamBytes1080p)->Unit(benchmark::kMicrosecond);

// One frame at a time, as a viewer that keeps up receives them: the time from handing a
// frame to the decoder to its picture being reported.
void BM_ViewerDecodeLatency1080p(benchmark::State& state) {
  const auto& frames = stream();
  if (frames.size() != kFrames) {
    state.SkipWithError("nothing encoded");
    return;
  }
  ThreadPool pool(4);
  FrameDecoder decoder(pool, Clock::system());
  std::vector<double> latenciesMs;
  std::int64_t given = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    decoder.decode(frames[static_cast<std::size_t>(given % kFrames)]);
    ++given;
    if (!decoder.waitForPictures(given, std::chrono::seconds(10))) {
      state.SkipWithError("the decoder gave no picture");
      return;
    }
    latenciesMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(latenciesMs.begin(), latenciesMs.end());
  const auto at = [&](double q) { return latenciesMs[static_cast<std::size_t>(q * (latenciesMs.size() - 1))]; };
  state.SetItemsProcessed(given);
  state.counters["p50Ms"] = at(0.5);
  state.counters["p99Ms"] = at(0.99);
  state.counters["roadBudgetMs"] = kRoadBudgetMs;
  state.counters["fps"] = benchmark::Counter(static_cast<double>(given), benchmark::Counter::kIsRate);
  state.counters["fpsGoal"] = kFrameRateGoal;
}
BENCHMARK(BM_ViewerDecodeLatency1080p)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace tavrel
