// Frames per second of the media layer's encode path (H265Encoder: pool, in-flight window,
// encoder queue, output records) beside a bare x265 session on the same pictures with the
// same settings. Both sides copy each source picture into a pooled buffer first, as the
// capture pipeline fills the encoder's buffers, and both keep 3 frames in flight. The two
// run in alternating batches inside one benchmark, so machine load hits both alike; the
// `overhead_pct` counter is how much longer our path takes for a batch than the bare
// session (median over the iterations; goal: under 5).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/thread_pool.h"
#include "core/media/h265_encoder.h"
#include "platform/video/linux/x265_encoder_backend.h"
#include "platform/video/test_pattern.h"

namespace tavrel {
namespace {

constexpr int kPictures = 60;
constexpr int kBatch = 30;
constexpr int kWindow = H265Encoder::maxFramesInFlight;

using Clock = std::chrono::steady_clock;

// Pictures in the layout the encoder prefers (its pool's), as the capture delivers them.
std::vector<std::shared_ptr<const PixelBuffer>> pictures(PixelFormat format, int width, int height) {
  std::vector<std::shared_ptr<const PixelBuffer>> out;
  for (int i = 0; i < kPictures; ++i) {
    auto picture = PixelBuffer::make(format, width, height);
    drawTestPattern(*picture, i);
    out.push_back(std::move(picture));
  }
  return out;
}

void copyPicture(const PixelBuffer& from, PixelBuffer& to) {
  for (int plane = 0; plane < from.planeCount(); ++plane) {
    const int rows = from.planeHeight(plane);
    const auto bytes = static_cast<std::size_t>(from.planeRowBytes(plane));
    for (int row = 0; row < rows; ++row) {
      std::memcpy(to.plane(plane) + static_cast<std::ptrdiff_t>(row) * to.stride(plane),
                  from.plane(plane) + static_cast<std::ptrdiff_t>(row) * from.stride(plane), bytes);
    }
  }
}

// Frames submitted and answered, to keep a fixed number in flight.
class Window {
 public:
  void acquire() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return outstanding_ < kWindow; });
    ++outstanding_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    --outstanding_;
    changed_.notify_all();
  }
  void drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return outstanding_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int outstanding_ = 0;
};

// A bare session with the properties H265Encoder gives its own sessions.
std::unique_ptr<EncoderSession> openRaw(EncoderBackend& backend, int width, int height) {
  using namespace encoder_property;
  auto session = backend.createSession({width, height, true});
  if (!session) return nullptr;
  const std::int64_t bitrate = H265Encoder::ceilingBitrate(width, height);
  for (const EncoderProperty& property : std::vector<EncoderProperty>{
           RealTime{true}, AllowFrameReordering{false}, ExpectedFrameRate{60}, MaxKeyFrameInterval{600},
           MaxKeyFrameIntervalDuration{10.0}, ProfileLevel{}, AverageBitRate{bitrate},
           DataRateLimits{static_cast<double>(bitrate) * 1.5 / 8.0, 1.0}}) {
    if ((*session)->setProperty(property) != VideoStatus::ok) return nullptr;
  }
  if ((*session)->prepareToEncode() != VideoStatus::ok) return nullptr;
  return std::move(*session);
}

void BM_EncodePathBesideRawX265(benchmark::State& state) {
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  auto backend = std::make_shared<X265EncoderBackend>();
  const auto sources = pictures(backend->preferredPixelFormat(), width, height);

  auto raw = openRaw(*backend, width, height);
  PixelBufferPool rawPool(backend->preferredPixelFormat(), width, height, H265Encoder::poolSize);
  Window rawWindow;

  ThreadPool threads(2);
  Window ourWindow;
  auto encoder = H265Encoder::make(backend, threads);
  encoder->setCallbacks({[&](const VideoFrameData&) { ourWindow.release(); }, nullptr, nullptr});
  if (!raw || !encoder->configure(width, height, 1.0)) {
    state.SkipWithError("no encoder session");
    return;
  }
  encoder->start();

  std::int64_t rawFrame = 0;
  std::int64_t ourFrame = 0;
  Clock::duration rawTime{};
  Clock::duration ourTime{};
  const auto runRaw = [&] {
    const auto started = Clock::now();
    for (int i = 0; i < kBatch; ++i, ++rawFrame) {
      rawWindow.acquire();
      auto buffer = rawPool.take();
      copyPicture(*sources[static_cast<std::size_t>(rawFrame % kPictures)], *buffer);
      raw->encode(buffer, MediaTime::make(rawFrame * 10, 600), MediaTime::make(10, 600), false,
                  [&, buffer](VideoStatus, std::optional<EncodedSample>) mutable {
                    rawPool.give(std::move(buffer));
                    rawWindow.release();
                  });
    }
    rawWindow.drain();
    rawTime += Clock::now() - started;
  };
  const auto runOurs = [&] {
    const auto started = Clock::now();
    for (int i = 0; i < kBatch; ++i, ++ourFrame) {
      ourWindow.acquire();
      auto buffer = encoder->checkoutBuffer();
      copyPicture(*sources[static_cast<std::size_t>(ourFrame % kPictures)], *buffer);
      encoder->encodeOwned(std::move(buffer), MediaTime::make(ourFrame * 10, 600), MediaTime::make(10, 600), 0, 0,
                           width, height);
    }
    ourWindow.drain();
    ourTime += Clock::now() - started;
  };

  // Each iteration times one batch of each; the median of the per-iteration ratios is what
  // is reported, so that a load spike on a shared machine does not decide the figure.
  std::vector<double> overheads;
  bool rawFirst = true;
  for (auto _ : state) {
    const auto rawBefore = rawTime;
    const auto ourBefore = ourTime;
    if (rawFirst) {
      runRaw();
      runOurs();
    } else {
      runOurs();
      runRaw();
    }
    rawFirst = !rawFirst;
    const double rawBatch = std::chrono::duration<double>(rawTime - rawBefore).count();
    const double ourBatch = std::chrono::duration<double>(ourTime - ourBefore).count();
    overheads.push_back((ourBatch / rawBatch - 1.0) * 100.0);
  }
  encoder->stop();
  encoder->pause();

  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double rawFps = static_cast<double>(rawFrame) / seconds(rawTime);
  const double ourFps = static_cast<double>(ourFrame) / seconds(ourTime);
  state.counters["raw_fps"] = rawFps;
  state.counters["ours_fps"] = ourFps;
  std::sort(overheads.begin(), overheads.end());
  state.counters["overhead_pct"] = overheads.empty() ? 0.0 : overheads[overheads.size() / 2];
  state.counters["shed"] = static_cast<double>(encoder->pendingShedCounter().drain().count);
  state.SetItemsProcessed(rawFrame + ourFrame);
}
BENCHMARK(BM_EncodePathBesideRawX265)
    ->ArgNames({"width", "height"})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel
