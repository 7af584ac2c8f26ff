// LZFSE throughput on log-like text (what session-log pieces carry), beside a plain memcpy
// of the same bytes and, when its development files are installed, LZ4 (a well-made LZ codec
// tuned for speed) on the same input. The compression ratio is reported as a counter.
// BM_LzfseBesideLz4 times both codecs in alternating rounds inside one benchmark, so machine
// load hits both alike, and reports MB/s of each and the medians of the per-round ratios.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if TAVREL_HAVE_LZ4
#include <lz4.h>
#endif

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

#if TAVREL_HAVE_LZ4
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void BM_LzfseBesideLz4(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Bytes& in = logText();
  const double megabytes = static_cast<double>(in.size()) / 1e6;
  const Bytes lzfsePacked = Lzfse::compress(in, LzfseMethod::fse);
  Bytes lz4Packed(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
  Bytes lz4Out(in.size());
  std::vector<double> encodeLzfse, encodeLz4, decodeLzfse, decodeLz4;
  const auto timed = [](auto&& work) {
    const auto started = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - started).count();
  };
  int lz4Size = 0;
  for (auto _ : state) {
    encodeLzfse.push_back(megabytes / timed([&] {
      Bytes out = Lzfse::compress(in, LzfseMethod::fse);
      benchmark::DoNotOptimize(out.data());
    }));
    encodeLz4.push_back(megabytes / timed([&] {
      lz4Size = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(lz4Packed.data()),
                                     static_cast<int>(in.size()), static_cast<int>(lz4Packed.size()));
      benchmark::DoNotOptimize(lz4Packed.data());
    }));
    decodeLzfse.push_back(megabytes / timed([&] {
      auto out = Lzfse::decompress(lzfsePacked, in.size());
      if (!out || out->size() != in.size()) state.SkipWithError("LZFSE round trip failed");
      benchmark::DoNotOptimize(out->data());
    }));
    decodeLz4.push_back(megabytes / timed([&] {
      const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(lz4Packed.data()),
                                        reinterpret_cast<char*>(lz4Out.data()), lz4Size, static_cast<int>(lz4Out.size()));
      if (n != static_cast<int>(in.size())) state.SkipWithError("LZ4 round trip failed");
      benchmark::DoNotOptimize(lz4Out.data());
    }));
  }
  std::vector<double> encodeRatio, decodeRatio;
  for (std::size_t i = 0; i < encodeLzfse.size(); ++i) {
    encodeRatio.push_back(encodeLzfse[i] / encodeLz4[i]);
    decodeRatio.push_back(decodeLzfse[i] / decodeLz4[i]);
  }
  state.counters["lzfse_enc_MBps"] = median(encodeLzfse);
  state.counters["lz4_enc_MBps"] = median(encodeLz4);
  state.counters["lzfse_dec_MBps"] = median(decodeLzfse);
  state.counters["lz4_dec_MBps"] = median(decodeLz4);
  state.counters["enc_vs_lz4"] = median(encodeRatio);
  state.counters["dec_vs_lz4"] = median(decodeRatio);
  state.counters["lzfse_ratio"] = static_cast<double>(in.size()) / static_cast<double>(lzfsePacked.size());
  state.counters["lz4_ratio"] = static_cast<double>(in.size()) / static_cast<double>(lz4Size);
}
BENCHMARK(BM_LzfseBesideLz4)->Iterations(30)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compress, v2, LzfseMethod::fse)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compress, lzvn, LzfseMethod::lzvn)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decompress, v2, LzfseMethod::fse)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decompress, lzvn, LzfseMethod::lzvn)->Unit(benchmark::kMillisecond);

}  // namespace
