// Captured BGRA at 1920 x 1080 to what the encoder reads, on the two roads side by side, without
// an X server (screen_capture_bench has them with the grab):
//   road 0: BGRA to NV12, then the encoder's own NV12 to I420 pass into its scratch picture;
//   road 1: BGRA straight to I420, which the encoder codes where it lies.
// Both beside a plain memcpy of the BGRA bytes, the floor of any pass over the picture; the
// `vs_memcpy` counter is each road's time over the memcpy's (measured in the same run).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/capture/linux/bgrx_to_yuv420.h"
#include "platform/video/linux/picture_scaler.h"

namespace tavrel {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::size_t kBgraBytes = std::size_t{kWidth} * kHeight * 4;

using Clock = std::chrono::steady_clock;

std::vector<std::uint32_t> busyPicture() {
  std::vector<std::uint32_t> bgrx(std::size_t{kWidth} * kHeight);
  for (std::size_t i = 0; i < bgrx.size(); ++i) bgrx[i] = static_cast<std::uint32_t>(i * 2654435761u);
  return bgrx;
}

// Seconds of one memcpy of the BGRA bytes, the median of a few.
double memcpySeconds(const std::vector<std::uint32_t>& from) {
  std::vector<std::uint8_t> to(kBgraBytes);
  std::vector<double> times;
  for (int i = 0; i < 21; ++i) {
    const auto start = Clock::now();
    std::memcpy(to.data(), from.data(), kBgraBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + 10, times.end());
  return times[10];
}

void BM_BgrxToEncoderInput_1080p(benchmark::State& state) {
  const auto bgrx = busyPicture();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(bgrx.data());
  const PixelFormat layout = state.range(0) == 0 ? PixelFormat::nv12 : PixelFormat::i420;
  const auto instructions = state.range(1) == 0 ? ConversionInstructions::best : ConversionInstructions::baseline;
  auto captured = PixelBuffer::make(layout, kWidth, kHeight);
  auto scratch = PixelBuffer::make(PixelFormat::i420, kWidth, kHeight);
  PictureScaler scaler;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    bool ok = convertBgrxToYuv420(bytes, kWidth * 4, kWidth, kHeight, *captured, instructions);
    const PixelBuffer* input = captured.get();
    if (ok && layout == PixelFormat::nv12) {
      ok = scaler.scale(*captured, *scratch, PictureScaler::Filter::bilinear);
      input = scratch.get();
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("conversion failed");
      return;
    }
    benchmark::DoNotOptimize(input->plane(2)[0]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBgraBytes));
  state.counters["vs_memcpy"] = seconds / static_cast<double>(state.iterations()) / memcpySeconds(bgrx);
}
BENCHMARK(BM_BgrxToEncoderInput_1080p)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->ArgNames({"road", "baseline"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace tavrel
