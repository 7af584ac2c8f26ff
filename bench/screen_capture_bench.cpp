// The X11 capture path at 1920 x 1080: a shared-memory grab of the display and its BGRA to
// NV12 conversion into a pooled buffer, per frame, beside a plain memcpy of the same bytes
// (the distance of the capture path from memory bandwidth). Runs against its own Xvfb.
//
// Capture to encoder input, grab included, on the two roads side by side (road 0: BGRA to
// NV12, then the encoder's own NV12 to I420 pass; road 1: BGRA straight to I420, which the
// encoder codes where it lies). capture_layout_bench has the roads without the X server.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/capture/linux/x11_frame_grabber.h"
#include "platform/video/linux/picture_scaler.h"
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

// A grabber of the bench's Xvfb with sixteen coloured boxes drawn; none (and the state told
// why) when the server or the grabber cannot be had.
std::unique_ptr<X11FrameGrabber> paintedGrabber(benchmark::State& state) {
  auto* x = server();
  if (!x) {
    state.SkipWithError("Xvfb is not installed");
    return nullptr;
  }
  if (auto painter = testing::X11Painter::make(x->displayName())) {
    for (int i = 0; i < 16; ++i) painter->fill(i * 120, i * 60, 200, 150, 0x102030u * static_cast<std::uint32_t>(i + 1));
  }
  CaptureError error;
  auto grabber = X11FrameGrabber::open(x->displayName(), &error);
  if (!grabber) state.SkipWithError(error.description.c_str());
  return grabber;
}

void BM_GrabAndConvertNV12_1080p(benchmark::State& state) {
  auto grabber = paintedGrabber(state);
  if (!grabber) return;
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

// What the encoder reads: the picture itself when it is I420 already, else the encoder's own
// NV12 to I420 conversion (the scaler it uses for that) into its scratch picture.
struct EncoderInput {
  PictureScaler scaler;
  std::shared_ptr<PixelBuffer> scratch = PixelBuffer::make(PixelFormat::i420, kWidth, kHeight);
  const PixelBuffer* of(const PixelBuffer& picture) {
    if (picture.format() == PixelFormat::i420) return &picture;
    return scaler.scale(picture, *scratch, PictureScaler::Filter::bilinear) ? scratch.get() : nullptr;
  }
};

PixelFormat roadLayout(const benchmark::State& state) { return state.range(0) == 0 ? PixelFormat::nv12 : PixelFormat::i420; }

void BM_CaptureToEncoderInput_1080p(benchmark::State& state) {
  auto grabber = paintedGrabber(state);
  if (!grabber) return;
  EncoderInput encoder;
  const PixelFormat layout = roadLayout(state);
  for (auto _ : state) {
    auto frame = grabber->grab({0, 0, kWidth, kHeight}, kWidth, kHeight, false, layout);
    const PixelBuffer* input = frame ? encoder.of(*frame) : nullptr;
    if (!input) {
      state.SkipWithError("grab failed");
      return;
    }
    benchmark::DoNotOptimize(input->plane(2)[0]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureToEncoderInput_1080p)->Arg(0)->Arg(1)->ArgName("road")->Unit(benchmark::kMillisecond)->UseRealTime();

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
