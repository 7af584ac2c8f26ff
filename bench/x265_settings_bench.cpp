// The x265 session settings at 1920 x 1080 on screen-like pictures (windows of text on flat
// colour, one window moving with its text scrolling, a blinking cursor), beside the bare
// library with its own fast zero-latency defaults and rate control at the same bitrate, both
// on 4 worker threads. Each round opens one encoder of each kind in turn (the library allows
// one coding-tree size per process at a time, so the two never coexist) and times the same
// frames; the first frames of a round (the key frame) are not timed. Counters: frames per
// second, kbit/s and luma PSNR of each, and `fps_ratio` (ours / library defaults).

#include <benchmark/benchmark.h>
#include <x265.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "bench/bench_bare_x265.h"
#include "platform/video/linux/qp_rate_controller.h"
#include "platform/video/linux/x265_encoder_backend.h"

namespace tavrel {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kPictures = 120;
constexpr int kFramesPerRound = 45;
constexpr int kUntimed = 5;
constexpr double kBitsPerSecond = 4.0 * kWidth * kHeight;  // the media layer's ceiling at this size

struct Picture {
  std::vector<std::uint8_t> y, u, v;
};

// Frame `f` of the screen: a desktop, a static document, a window moving over it whose text
// scrolls, and a cursor blinking twice a second.
Picture screen(int f) {
  Picture p{std::vector<std::uint8_t>(kWidth * kHeight, 90), std::vector<std::uint8_t>(kWidth * kHeight / 4, 140),
            std::vector<std::uint8_t>(kWidth * kHeight / 4, 120)};
  const auto rect = [&](int x0, int y0, int w, int h, std::uint8_t Y, std::uint8_t U, std::uint8_t V) {
    for (int r = std::max(0, y0); r < std::min(kHeight, y0 + h); ++r)
      for (int c = std::max(0, x0); c < std::min(kWidth, x0 + w); ++c) p.y[r * kWidth + c] = Y;
    for (int r = std::max(0, y0 / 2); r < std::min(kHeight / 2, (y0 + h) / 2); ++r)
      for (int c = std::max(0, x0 / 2); c < std::min(kWidth / 2, (x0 + w) / 2); ++c) {
        p.u[r * kWidth / 2 + c] = U;
        p.v[r * kWidth / 2 + c] = V;
      }
  };
  // Lines of 8 x 16 glyph cells, each glyph a fixed pseudo-random pattern of dark pixels.
  const auto text = [&](int x0, int y0, int w, int h, int scroll, unsigned seed) {
    for (int line = 0; line * 16 < h + 16; ++line) {
      const int top = y0 + line * 16 - (scroll % 16);
      const unsigned s = seed + static_cast<unsigned>(line + scroll / 16);
      const int length = 20 + static_cast<int>((s * 2654435761u) >> 26);
      for (int ch = 0; ch < length && ch * 8 < w - 8; ++ch) {
        const unsigned glyph = (s * 31 + static_cast<unsigned>(ch)) * 2246822519u;
        if ((glyph >> 28) == 0) continue;  // a space
        for (int r = 2; r < 13; ++r)
          for (int c = 1; c < 7; ++c) {
            const int yy = top + r, xx = x0 + ch * 8 + c;
            if (yy < y0 || yy >= y0 + h || yy >= kHeight || xx >= kWidth) continue;
            if ((glyph >> ((r * 7 + c) % 29)) & 1) p.y[yy * kWidth + xx] = 30;
          }
      }
    }
  };
  rect(0, 0, kWidth, 28, 200, 128, 128);
  rect(80, 80, 900, 800, 245, 128, 128);
  rect(80, 80, 900, 30, 170, 150, 110);
  text(90, 120, 880, 750, 0, 7);
  const int wx = 1000 + (f * 3) % 300, wy = 150 + (f * 2) % 200;
  rect(wx, wy, 700, 600, 240, 128, 128);
  rect(wx, wy, 700, 30, 60, 160, 100);
  text(wx + 10, wy + 40, 680, 550, f * 2, 99);
  rect(90, 870, 2, 14, (f / 15) % 2 ? 0 : 245, 128, 128);
  return p;
}

const std::vector<Picture>& screens() {
  static const std::vector<Picture> all = [] {
    std::vector<Picture> out;
    for (int i = 0; i < kPictures; ++i) out.push_back(screen(i));
    return out;
  }();
  return all;
}

double lumaPsnr(const std::uint8_t* a, int strideA, const std::uint8_t* b) {
  double squared = 0;
  for (int r = 0; r < kHeight; ++r)
    for (int c = 0; c < kWidth; ++c) {
      const double d = double(a[r * strideA + c]) - b[r * kWidth + c];
      squared += d * d;
    }
  const double mse = squared / (double(kWidth) * kHeight);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct Totals {
  double seconds = 0, bits = 0, psnr = 0;
  int frames = 0;
};

enum class Settings { ours, libraryDefaults };

// One round: opens an encoder, encodes kFramesPerRound pictures from `start`, closes it.
bool round(Settings settings, int start, Totals& totals) {
  x265_param* param = x265_param_alloc();
  std::string pools = "4";
  bool ok = false;
  if (settings == Settings::ours) {
    ok = applyX265SessionSettings(*param, kWidth, kHeight, 60, 4, pools);
  } else {
    ok = bench::applyBareX265Defaults(*param, kWidth, kHeight, kBitsPerSecond);
    param->numaPools = pools.c_str();
  }
  x265_encoder* encoder = ok ? x265_encoder_open(param) : nullptr;
  x265_picture* picture = x265_picture_alloc();
  if (!encoder || !picture) {
    if (encoder) x265_encoder_close(encoder);
    x265_picture_free(picture);
    x265_param_free(param);
    return false;
  }
  x265_picture_init(param, picture);
  QpRateController rateController(double(kWidth) * kHeight);
  rateController.setAverageBitsPerSecond(kBitsPerSecond);
  rateController.setLimit(kBitsPerSecond * 1.5 / 8, 1.0);
  rateController.setExpectedFrameRate(60);
  for (int i = 0; i < kFramesPerRound; ++i) {
    const Picture& source = screens()[static_cast<std::size_t>((start + i) % kPictures)];
    picture->planes[0] = const_cast<std::uint8_t*>(source.y.data());
    picture->planes[1] = const_cast<std::uint8_t*>(source.u.data());
    picture->planes[2] = const_cast<std::uint8_t*>(source.v.data());
    picture->stride[0] = kWidth;
    picture->stride[1] = picture->stride[2] = kWidth / 2;
    picture->pts = i;
    picture->sliceType = i == 0 ? X265_TYPE_IDR : X265_TYPE_AUTO;
    if (settings == Settings::ours) picture->forceqp = rateController.nextQp(i == 0, i / 60.0) + 1;
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    x265_picture out;
    const auto started = std::chrono::steady_clock::now();
    const int produced = x265_encoder_encode(encoder, &nals, &count, picture, &out);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::size_t bytes = 0;
    for (std::uint32_t n = 0; n < count && produced > 0; ++n) bytes += nals[n].sizeBytes;
    if (settings == Settings::ours) rateController.frameEncoded(bytes);
    if (i >= kUntimed && produced > 0) {
      totals.seconds += seconds;
      totals.bits += 8.0 * static_cast<double>(bytes);
      totals.psnr += lumaPsnr(static_cast<const std::uint8_t*>(out.planes[0]), out.stride[0], source.y.data());
      ++totals.frames;
    }
  }
  x265_encoder_close(encoder);
  x265_picture_free(picture);
  x265_param_free(param);
  // Lets the next round choose another coding-tree size.
  x265_cleanup();
  return true;
}

void BM_X265SettingsBesideLibraryDefaults(benchmark::State& state) {
  Totals ours, defaults;
  std::vector<double> ratios;
  int start = 0;
  for (auto _ : state) {
    Totals oursRound, defaultsRound;
    if (!round(Settings::ours, start, oursRound) || !round(Settings::libraryDefaults, start, defaultsRound)) {
      state.SkipWithError("encoder refused the settings");
      return;
    }
    start += kFramesPerRound;
    ratios.push_back((oursRound.frames / oursRound.seconds) / (defaultsRound.frames / defaultsRound.seconds));
    for (auto [from, to] : {std::pair{&oursRound, &ours}, std::pair{&defaultsRound, &defaults}}) {
      to->seconds += from->seconds;
      to->bits += from->bits;
      to->psnr += from->psnr;
      to->frames += from->frames;
    }
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ours_fps"] = ours.frames / ours.seconds;
  state.counters["ours_kbps"] = ours.bits / ours.frames * 60 / 1000;
  state.counters["ours_psnr"] = ours.psnr / ours.frames;
  state.counters["lib_fps"] = defaults.frames / defaults.seconds;
  state.counters["lib_kbps"] = defaults.bits / defaults.frames * 60 / 1000;
  state.counters["lib_psnr"] = defaults.psnr / defaults.frames;
  state.counters["fps_ratio"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_X265SettingsBesideLibraryDefaults)->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tavrel
