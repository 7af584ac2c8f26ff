// Frames shed around a key frame at 1920 x 1080, 60 frames a second (and 20, which a loaded
// machine keeps up with, so that what is shed is the key frame's doing): whole-screen captures
// handed to H265Encoder as borrowed frames at the capture's pace (as a whole-display viewer's
// are), a small box moving on a still picture.
//   - ShedAroundAKeyFrame: a key frame asked for in the middle of each second after the first,
//     as a client's ask comes. `shed_per_key_frame` counts the frames the encoder shed around
//     each; `steady_shed` the frames shed in the seconds' other halves, beside it.
//   - ShedAroundThePeriodicKeyFrame: 12 s of the same stream, which passes the encoder's own
//     10 s key frame. `periodic_shed` counts the frames shed from 9.5 s to 11 s (goal 0),
//     `steady_shed` those shed in the rest, beside it.
// `key_frame_encode_ms` is the mean time from handing a key frame to the session to its
// answer; `periodic_max_encode_ms` the longest such time from 9.5 s to 11 s, and
// `steady_max_encode_ms` the longest of the other frames but key frames.
// TAVREL_LOG_STDERR=0 keeps the encoder's lines quiet.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/thread_pool.h"
#include "core/media/h265_encoder.h"
#include "platform/video/linux/x265_encoder_backend.h"
#include "platform/video/test_pattern.h"

namespace tavrel {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

using Clock = std::chrono::steady_clock;

// Encode times by kind, from the encoder's output thread.
class EncodeTimes {
 public:
  void duration(double ms) {
    std::lock_guard lock(mutex_);
    last_ = ms;
  }
  void frame(const VideoFrameData& frame, bool inWindow) {
    std::lock_guard lock(mutex_);
    if (frame.isKeyFrame) {
      keySum_ += last_;
      ++keys_;
    }
    // The stream's first key frame is no steady frame.
    if (inWindow) {
      windowMax_ = std::max(windowMax_, last_);
    } else if (!frame.isKeyFrame) {
      steadyMax_ = std::max(steadyMax_, last_);
    }
  }
  double keyMean() const {
    std::lock_guard lock(mutex_);
    return keys_ > 0 ? keySum_ / keys_ : 0;
  }
  double windowMax() const {
    std::lock_guard lock(mutex_);
    return windowMax_;
  }
  double steadyMax() const {
    std::lock_guard lock(mutex_);
    return steadyMax_;
  }

 private:
  mutable std::mutex mutex_;
  double last_ = 0;
  double keySum_ = 0;
  int keys_ = 0;
  double windowMax_ = 0;
  double steadyMax_ = 0;
};

struct Stream {
  std::shared_ptr<X265EncoderBackend> backend = std::make_shared<X265EncoderBackend>();
  ThreadPool threads{2};
  std::shared_ptr<H265Encoder> encoder = H265Encoder::make(backend, threads);
  std::atomic<int> delivered{0};
  EncodeTimes times;
  // Presentation times in [windowFrom, windowTo) count as the window's.
  double windowFrom = -1;
  double windowTo = -1;
  std::vector<std::shared_ptr<PixelBuffer>> ring;

  bool open() {
    encoder->setCallbacks({[this](const VideoFrameData& frame) {
                             delivered.fetch_add(1);
                             times.frame(frame, frame.presentationTime >= windowFrom &&
                                                    frame.presentationTime < windowTo);
                           },
                           nullptr, [this](double ms) { times.duration(ms); }});
    if (!encoder->configure(kWidth, kHeight, 1.0)) return false;
    encoder->start();
    // Captures come from a small ring, as the capture's buffers do.
    for (int i = 0; i < 6; ++i) ring.push_back(PixelBuffer::make(backend->preferredPixelFormat(), kWidth, kHeight));
    for (auto& picture : ring) drawTestPattern(*picture, 0);
    return true;
  }

  void submit(int frame, int frameRate) {
    auto& picture = ring[static_cast<std::size_t>(frame) % ring.size()];
    const int x = (frame * 8) % (kWidth - 200);
    for (int row = 400; row < 600; ++row) {
      std::memset(picture->plane(0) + static_cast<std::ptrdiff_t>(row) * picture->stride(0), 16, kWidth);
      std::memset(picture->plane(0) + static_cast<std::ptrdiff_t>(row) * picture->stride(0) + x, 235, 200);
    }
    encoder->encodeBorrowed(picture, MediaTime::make(frame * 600 / frameRate, 600),
                            MediaTime::make(600 / frameRate, 600), 0, 0, kWidth, kHeight);
  }
};

void BM_ShedAroundAKeyFrame1080p(benchmark::State& state) {
  constexpr int kSeconds = 4;
  const int frameRate = static_cast<int>(state.range(0));
  Stream stream;
  if (!stream.open()) {
    state.SkipWithError("no encoder session");
    return;
  }
  std::int64_t keyShed = 0;
  std::int64_t steadyShed = 0;
  int keys = 1;  // the stream's first
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int frame = 0; frame < kSeconds * frameRate; ++frame) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(frame * 1'000'000 / frameRate));
      const int inSecond = frame % frameRate;
      if (inSecond == frameRate / 2 || inSecond == 0) {
        const auto shed = stream.encoder->pendingShedCounter().drain().count;
        // The first half of each second holds its key frame (the stream's own in the first).
        (inSecond == frameRate / 2 ? keyShed : steadyShed) += shed;
      }
      if (inSecond == frameRate / 2 - frameRate / 6 && frame > frameRate) {
        stream.encoder->requestKeyFrame();
        ++keys;
      }
      stream.submit(frame, frameRate);
    }
  }
  stream.encoder->stop();
  state.counters["shed_per_key_frame"] = keys > 0 ? static_cast<double>(keyShed) / keys : 0.0;
  state.counters["steady_shed"] = static_cast<double>(steadyShed);
  state.counters["delivered"] = stream.delivered.load();
  state.counters["key_frame_encode_ms"] = stream.times.keyMean();
}
BENCHMARK(BM_ShedAroundAKeyFrame1080p)->Arg(60)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ShedAroundThePeriodicKeyFrame1080p(benchmark::State& state) {
  constexpr int kSeconds = 12;
  const int frameRate = static_cast<int>(state.range(0));
  const int windowFrom = frameRate * 19 / 2;
  const int windowTo = frameRate * 11;
  Stream stream;
  stream.windowFrom = static_cast<double>(windowFrom) / frameRate;
  stream.windowTo = static_cast<double>(windowTo) / frameRate;
  if (!stream.open()) {
    state.SkipWithError("no encoder session");
    return;
  }
  std::int64_t periodicShed = 0;
  std::int64_t steadyShed = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int frame = 0; frame < kSeconds * frameRate; ++frame) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(frame * 1'000'000 / frameRate));
      if (frame == windowFrom || frame == windowTo) {
        (frame == windowTo ? periodicShed : steadyShed) += stream.encoder->pendingShedCounter().drain().count;
      }
      stream.submit(frame, frameRate);
    }
  }
  stream.encoder->stop();
  steadyShed += stream.encoder->pendingShedCounter().drain().count;
  state.counters["periodic_shed"] = static_cast<double>(periodicShed);
  state.counters["steady_shed"] = static_cast<double>(steadyShed);
  state.counters["delivered"] = stream.delivered.load();
  state.counters["periodic_max_encode_ms"] = stream.times.windowMax();
  state.counters["steady_max_encode_ms"] = stream.times.steadyMax();
  state.counters["key_frame_encode_ms"] = stream.times.keyMean();
}
BENCHMARK(BM_ShedAroundThePeriodicKeyFrame1080p)
    ->Arg(60)
    ->Arg(20)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tavrel
