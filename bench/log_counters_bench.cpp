// Cost of the counters on the hot paths that feed them, and of the merged log file's common
// cases (own lines appended, then settled with and without framework lines).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/logging/bandwidth_counter.h"
#include "core/logging/fps_counter.h"
#include "core/logging/hot_path_counter.h"
#include "core/logging/latency_meter.h"
#include "core/logging/merged_log_file.h"

namespace {

using namespace tavrel;

void BandwidthCounterAdd(benchmark::State& state) {
  BandwidthCounter counter;
  for (auto _ : state) counter.add(1400);
  benchmark::DoNotOptimize(counter.bytesPerSecond());
}
BENCHMARK(BandwidthCounterAdd)->Threads(1)->Threads(4);

void FPSCounterTick(benchmark::State& state) {
  FPSCounter counter;
  for (auto _ : state) counter.tick();
  benchmark::DoNotOptimize(counter.fps());
}
BENCHMARK(FPSCounterTick);

void HotPathCounterNote(benchmark::State& state) {
  HotPathCounter counter;
  for (auto _ : state) counter.note(1, 3);
  benchmark::DoNotOptimize(counter.drain());
}
BENCHMARK(HotPathCounterNote)->Threads(1)->Threads(4);

void LatencyMeterNote(benchmark::State& state) {
  LatencyMeter meter(50);
  double ms = 0;
  for (auto _ : state) meter.note(ms += 0.25);
  benchmark::DoNotOptimize(meter.drain());
}
BENCHMARK(LatencyMeterNote);

// One drain's worth of own lines (state.range(0) of them), then a merge with a few framework lines.
void MergedLogFileAppendAndMerge(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path dir = pattern;
  auto file = std::move(*MergedLogFile::create(dir / "bench.log", "bench\n\n", 0));
  double date = 0;
  const bool withFramework = state.range(1) != 0;
  for (auto _ : state) {
    std::vector<LogLine> own;
    for (int i = 0; i < state.range(0); ++i) own.push_back(LogLine::own(date += 0.001, "TavrelMac:client=1a2b3c4d sent frame"));
    std::vector<LogLine> system;
    if (withFramework) system = {LogLine::own(date - 0.05, "framework line"), LogLine::own(date - 0.02, "another")};
    file->appendLive(own);
    benchmark::DoNotOptimize(file->merge(system, date - 0.01));
  }
  file.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(MergedLogFileAppendAndMerge)->Args({50, 0})->Args({50, 1});

}  // namespace
