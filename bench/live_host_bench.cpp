// The whole glass-to-client road at 1920 x 1080 on loopback: the host program hosting its own
// Xvfb, the reference client program paired with it, viewing the whole display and decoding
// every picture. Measured from outside, as a person would see it:
//   - latency: the screen changes colour; the time until the client has decoded a picture
//     showing the new colour (p50 and p99 over 30 changes; goal p50 under 30 ms);
//   - frame rate: pictures decoded per second while every frame of the screen changes (goal
//     60 on 4 cores), and the host's CPU time per delivered picture.
// Both programs are the ones built beside this benchmark: build it in a release tree.
// TAVREL_LIVE_HOST_CPUS (a taskset list such as "0-3") pins the host program to those cores,
// to judge the frame-rate goal on 4 cores while the client and the X server run beside it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_live_host.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using bench::pictures;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kChanges = 30;
constexpr double kLatencyGoalMs = 30;
constexpr double kFrameRateGoal = 60;
constexpr double kChangingSeconds = 5;

double monotonicNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Close enough after HEVC's chroma subsampling and quantisation.
bool near(std::uint32_t a, std::uint32_t b) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > 24) return false;
  }
  return true;
}

double percentile(std::vector<double> values, double fraction) {
  std::ranges::sort(values);
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The host on its display and a paired client viewing it, made once for both measurements.
struct Road {
  bench::LiveHostStage stage;
  testing::X11Painter* painter = stage.painter.get();
  testing::HostProgram* host = stage.host ? &*stage.host : nullptr;
  std::optional<testing::ClientProgram> phone;
  std::string failure = stage.failure;

  Road() : stage(kWidth, kHeight, hostOptions()) {
    if (!failure.empty()) return;
    const auto identity = stage.dir.path() / "identity";
    if (!stage.pair(identity, "Bench Phone")) {
      failure = stage.failure;
      return;
    }
    phone.emplace(stage.dir.path() / "phone.out",
                  std::vector<std::string>{"127.0.0.1", std::to_string(*stage.port), "--identity", identity.string(),
                                           "--name", "Bench Phone", "--decode-check", "--pixel", "50%,50%",
                                           "--seconds", "120"});
    if (!phone->until([&] { return !pictures(phone->out()).empty(); })) {
      failure = "no picture reached the client: " + phone->out();
    }
  }

  static testing::HostProgram::Options hostOptions() {
    testing::HostProgram::Options options;
    if (const char* cpus = std::getenv("TAVREL_LIVE_HOST_CPUS"); cpus && *cpus) options.prefix = {"taskset", "-c", cpus};
    return options;
  }
};

Road& road() {
  static Road instance;
  return instance;
}

// The decode time of the first picture after the `seen`th showing `colour` and decoded after
// `since`; none when none came within 5 s.
std::optional<double> shownAt(const testing::ClientProgram& phone, std::size_t seen, std::uint32_t colour,
                              double since) {
  return phone.until([&]() -> std::optional<double> {
    const auto all = pictures(phone.out());
    for (std::size_t i = seen; i < all.size(); ++i) {
      if (all[i].first >= since && near(all[i].second, colour)) return all[i].first;
    }
    return std::nullopt;
  }, 5s);
}

void BM_GlassToClientLatency1080p(benchmark::State& state) {
  Road& r = road();
  if (!r.failure.empty()) {
    state.SkipWithError(r.failure.c_str());
    return;
  }
  const std::uint32_t colours[] = {0x0000ff, 0x00ff00, 0xff0000};
  std::vector<double> latencies;
  for (auto _ : state) {
    const std::uint32_t colour = colours[latencies.size() % 3];
    const std::size_t seen = pictures(r.phone->out()).size();
    const double paintedAt = monotonicNow();
    r.painter->fill(0, 0, kWidth, kHeight, colour);
    const auto at = shownAt(*r.phone, seen, colour, paintedAt);
    if (!at) {
      state.SkipWithError("a colour change never reached the client");
      return;
    }
    latencies.push_back((*at - paintedAt) * 1000.0);
    state.SetIterationTime(*at - paintedAt);
    // Lets the road settle, so each change starts from an idle screen.
    std::this_thread::sleep_for(150ms);
  }
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["goal_p50_ms"] = kLatencyGoalMs;
}
BENCHMARK(BM_GlassToClientLatency1080p)
    ->Iterations(kChanges)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_FrameRateWhileEveryFrameChanges1080p(benchmark::State& state) {
  Road& r = road();
  if (!r.failure.empty()) {
    state.SkipWithError(r.failure.c_str());
    return;
  }
  for (auto _ : state) {
    const double cpuBefore = r.host->cpuSeconds();
    const double start = monotonicNow();
    // A moving band over a colour that changes each time.
    for (int frame = 0; monotonicNow() - start < kChangingSeconds; ++frame) {
      r.painter->fill(0, 0, kWidth, kHeight, static_cast<std::uint32_t>(frame * 0x010203) & 0xffffff);
      r.painter->fill((frame * 16) % kWidth, 0, 64, kHeight, 0xffffff);
    }
    const double end = monotonicNow();
    const double cpu = r.host->cpuSeconds() - cpuBefore;
    // The pictures decoded over as long as the screen changed, from the first one decoded
    // after the changes began: a window that ends when the painting ends would leave out the
    // last changes still on the road (the road's latency's worth of frames), though they are
    // delivered. The picture after the window is waited for, so that the count is complete.
    const auto decodedSince = [&](double from) {
      const auto all = pictures(r.phone->out());
      return std::ranges::count_if(all, [&](const auto& picture) { return picture.first >= from; });
    };
    const auto firstDecodedSince = [&](double from) {
      std::optional<double> first;
      for (const auto& picture : pictures(r.phone->out())) {
        if (picture.first >= from && (!first || picture.first < *first)) first = picture.first;
      }
      return first;
    };
    const double shift = firstDecodedSince(start).value_or(end) - start;
    r.phone->until([&] { return decodedSince(end + shift) > 0; }, 2s);
    const auto delivered = static_cast<double>(decodedSince(start + shift) - decodedSince(end + shift));
    const double elapsed = end - start;
    state.counters["first_picture_ms"] = shift * 1000.0;
    state.counters["fps"] = delivered / elapsed;
    state.counters["goal_fps"] = kFrameRateGoal;
    state.counters["host_cpu_ms_per_frame"] = delivered > 0 ? cpu * 1000.0 / delivered : 0.0;
    state.counters["host_cpu_percent"] = cpu / elapsed * 100.0;
  }
}
BENCHMARK(BM_FrameRateWhileEveryFrameChanges1080p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tavrel
