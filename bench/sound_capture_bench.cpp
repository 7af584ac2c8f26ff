// The computer's sound to the wire, on a private PipeWire: bursts of a tone played into the
// default output by a player of the benchmark's own, captured by the host's sound service for a
// listener (stereo 128 kbit/s AAC-ELD, bundles of two 10 ms packets) until each bundle is handed
// to the sender. Measured:
//   - capture to wire: from a bundle's first sample captured to the bundle handed over (p50,
//     goal under 25 ms, the 20 ms the bundle spans included);
//   - played to wire: from a burst's first sample played to the bundle holding it handed over,
//     beside the bare capture of the same audio (a plain capture stream of the default output's
//     monitor hearing the same burst), and their ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "base/thread_pool.h"
#include "bench/bench_audio_streams.h"
#include "bench/bench_waits.h"
#include "host/services/host_sound_service.h"
#include "platform/storage/user_defaults.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using bench::BenchAudioStream;
using bench::OnsetWatch;

constexpr double kSoundGoalMs = 25;
constexpr std::uint64_t kBundleNanos = 20'000'000;
constexpr std::size_t kQuietFrames = 10'560;  // 220 ms
constexpr std::size_t kToneFrames = 4'800;    // 100 ms
constexpr int kBursts = 30;

// Plays bursts of a tone over silence, each starting at the beginning of a block, and notes when
// each burst's block was handed to the server.
class BurstPlayer {
 public:
  void fill(std::span<float> out, std::uint64_t nowNanos) {
    std::lock_guard lock(mutex_);
    for (std::size_t at = 0; at + 1 < out.size(); at += 2) {
      if (tone_ == 0 && quiet_ >= kQuietFrames && at == 0 && started_.size() < kBursts) {
        tone_ = kToneFrames;
        quiet_ = 0;
        phase_ = 0;
        started_.push_back(nowNanos);
      }
      float sample = 0;
      if (tone_ > 0) {
        const double phase = 2 * std::numbers::pi * 440.0 * static_cast<double>(phase_++) / 48'000;
        sample = static_cast<float>(0.5 * std::sin(phase));
        --tone_;
      } else {
        ++quiet_;
      }
      out[at] = out[at + 1] = sample;
    }
  }
  std::vector<std::uint64_t> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::size_t quiet_ = 0;
  std::size_t tone_ = 0;
  std::size_t phase_ = 0;
  std::vector<std::uint64_t> started_;
};

struct Handed {
  std::uint64_t atNanos;
  std::uint64_t firstSampleNanos;
};

void BM_SoundCaptureToWire(benchmark::State& state) {
  auto* pw = bench::privatePipeWire();
  auto server = bench::privateSoundServer();
  if (!server) {
    state.SkipWithError("no private PipeWire");
    return;
  }
  testing::ScopedTavrelHome home;
  UserDefaults defaults;
  std::vector<double> captureToWire, playedToWire, playedToBare;
  for (auto _ : state) {
    ThreadPool pool(2);
    auto service = HostSoundService::make({pool.makeQueue("quolm.tavrel.audio"), server, defaults});
    std::mutex mutex;
    std::vector<Handed> handed;
    service->onBundle = [&](HostClientID, const AudioBundle& bundle) {
      const std::uint64_t now = bench::monotonicNanos();
      std::lock_guard lock(mutex);
      handed.push_back({now, bundle.hostTimeNanos});
    };
    OnsetWatch watch(2);
    auto bare = BenchAudioStream::open(
        pw->remote(), {.kind = BenchAudioStream::Kind::monitorReader, .channels = 2, .name = "tavrel-bench-capture"},
        {}, [&](auto in, auto now) { watch.take(in, now); });
    service->setListening(true, HostClientID{}, false);
    if (!bare || !bench::waitFor([&] { return bare->isStreaming() && service->isCapturing(); }, 10s)) {
      state.SkipWithError("the captures did not start");
      return;
    }
    BurstPlayer player;
    auto playing = BenchAudioStream::open(
        pw->remote(), {.kind = BenchAudioStream::Kind::player, .channels = 2, .name = "tavrel-bench-player"},
        [&](auto out, auto now) { player.fill(out, now); }, {});
    if (!playing || !bench::waitFor([&] { return player.started().size() == kBursts; }, 60s)) {
      state.SkipWithError("the bursts were not played");
      return;
    }
    std::this_thread::sleep_for(300ms);  // the last burst's way through
    service->shutdown();
    playing.reset();
    bare.reset();

    std::lock_guard lock(mutex);
    for (const Handed& bundle : handed) {
      captureToWire.push_back(static_cast<double>(bundle.atNanos - bundle.firstSampleNanos) / 1e6);
    }
    // Each burst as the bare capture heard it, and the bundle that holds that sample.
    const auto started = player.started();
    for (const auto& heard : watch.onsets()) {
      std::optional<std::uint64_t> played;
      for (const std::uint64_t at : started) {
        if (at <= heard.blockNanos) played = at;
      }
      if (!played) continue;
      const std::uint64_t captured = heard.capturedNanos();
      for (const Handed& bundle : handed) {
        // A millisecond's slack: the two captures reckon their blocks' times a moment apart.
        if (bundle.firstSampleNanos <= captured + 1'000'000 && captured < bundle.firstSampleNanos + kBundleNanos) {
          playedToWire.push_back(static_cast<double>(bundle.atNanos - *played) / 1e6);
          playedToBare.push_back(static_cast<double>(heard.blockNanos - *played) / 1e6);
          break;
        }
      }
    }
  }
  const double wire = bench::percentileOf(playedToWire, 0.5), plain = bench::percentileOf(playedToBare, 0.5);
  state.counters["bundles"] = static_cast<double>(captureToWire.size());
  state.counters["capture_to_wire_p50_ms"] = bench::percentileOf(captureToWire, 0.5);
  state.counters["capture_to_wire_p99_ms"] = bench::percentileOf(captureToWire, 0.99);
  state.counters["goal_p50_ms"] = kSoundGoalMs;
  state.counters["bursts_matched"] = static_cast<double>(playedToWire.size());
  state.counters["played_to_wire_p50_ms"] = wire;
  state.counters["played_to_bare_p50_ms"] = plain;
  state.counters["ratio"] = plain > 0 ? wire / plain : 0;
}
BENCHMARK(BM_SoundCaptureToWire)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tavrel
