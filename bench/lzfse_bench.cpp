// LZFSE throughput on log-like text (what session-log pieces carry), beside a plain memcpy
// of the same bytes. The compression ratio is reported as a counter.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "core/logging/lzfse.h"

namespace {

using tavrel::Bytes;
using tavrel::Lzfse;
using tavrel::LzfseMethod;

const Bytes& logText() {
  static const Bytes text = [] {
    std::mt19937 rng(42);
    const char* subsystems[] = {"capture", "lan", "session", "input", "audio", "files"};
    const char* events[] = {"frame sent", "keyframe requested", "client joined", "bitrate changed",
                            "packet lost", "clipboard synced", "transfer progress"};
    std::string out;
    while (out.size() < (4u << 20)) {
      out += "2024-05-14 12:" + std::to_string(10 + rng() % 50) + ":" + std::to_string(10 + rng() % 50) + "." +
             std::to_string(100 + rng() % 900) + " Tavrel[" + std::to_string(400 + rng() % 3) + "] <" +
             subsystems[rng() % 6] + "> " + events[rng() % 7] + " id=" + std::to_string(rng() % 100000) +
             " bytes=" + std::to_string(rng() % 65536) + "\n";
    }
    out.resize(4u << 20);
    return Bytes(out.begin(), out.end());
  }();
  return text;
}

void compress(benchmark::State& state, LzfseMethod method) {
  const Bytes& in = logText();
  std::size_t packed = 0;
  for (auto _ : state) {
    Bytes out = Lzfse::compress(in, method);
    packed = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(in.size()) / static_cast<double>(packed);
}

void decompress(benchmark::State& state, LzfseMethod method) {
  const Bytes& in = logText();
  const Bytes packed = Lzfse::compress(in, method);
  for (auto _ : state) {
    auto out = Lzfse::decompress(packed, in.size());
    if (!out || out->size() != in.size()) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const Bytes& in = logText();
  Bytes out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compress, v2, LzfseMethod::fse)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compress, lzvn, LzfseMethod::lzvn)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decompress, v2, LzfseMethod::fse)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decompress, lzvn, LzfseMethod::lzvn)->Unit(benchmark::kMillisecond);

}  // namespace
