// The X11 capture path at 1920 x 1080: a shared-memory grab of the display and its BGRA to
// NV12 conversion into a pooled buffer, per frame, beside a plain memcpy of the same bytes
// (the distance of the capture path from memory bandwidth). Runs against its own Xvfb.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/capture/linux/x11_frame_grabber.h"
#include "tests/support/x11_painter.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::size_t kBgraBytes = std::size_t{kWidth} * kHeight * 4;

testing::XvfbServer* server() {
  static auto instance = testing::XvfbServer::start({.width = kWidth, .height = kHeight});
  return instance ? &*instance : nullptr;
}

void BM_GrabAndConvertNV12_1080p(benchmark::State& state) {
  auto* x = server();
  if (!x) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  if (auto painter = testing::X11Painter::make(x->displayName())) {
    for (int i = 0; i < 16; ++i) painter->fill(i * 120, i * 60, 200, 150, 0x102030u * static_cast<std::uint32_t>(i + 1));
  }
  CaptureError error;
  auto grabber = X11FrameGrabber::open(x->displayName(), &error);
  if (!grabber) {
    state.SkipWithError(error.description.c_str());
    return;
  }
  const bool cursor = state.range(0) != 0;
  for (auto _ : state) {
    auto frame = grabber->grab({0, 0, kWidth, kHeight}, kWidth, kHeight, cursor);
    if (!frame) {
      state.SkipWithError("grab failed");
      return;
    }
    benchmark::DoNotOptimize(frame->plane(0)[0]);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBgraBytes));
}
BENCHMARK(BM_GrabAndConvertNV12_1080p)->Arg(0)->Arg(1)->ArgName("cursor")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyBGRA_1080p(benchmark::State& state) {
  std::vector<std::uint8_t> from(kBgraBytes, 0x5a);
  std::vector<std::uint8_t> to(kBgraBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kBgraBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBgraBytes));
}
BENCHMARK(BM_MemcpyBGRA_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavrel
