// What a small change costs the host beside a whole-screen change, at 1920 x 1080 on its own
// Xvfb: the capture-to-encoded path as the host runs it (the X11 grabber told what changed,
// converting into its pooled I420 pictures, and an x265 session of the real backend with the
// host's rate settings), per frame, in CPU time of the whole process (every thread the encoder
// runs). Three screens: a 200 x 200 box of text moving one step a frame over a still desktop,
// the whole desktop scrolling a pixel row a frame (drawn by the server, so that frames follow
// each other as closely in both), and the desktop left still: what the encoder spends on a
// picture where nothing changed, the floor under any small change (x265 goes over every block
// of every picture). Beside them the bare library (its own fast zero-latency defaults and rate
// control at the same bitrate) codes the very same pictures, so the reader sees what our
// settings and our capture add.
//
// Counters: CPU milliseconds a frame of each (box_ms, whole_ms, still_ms, lib_box_ms,
// lib_whole_ms), of which the capture's (box_capture_ms, whole_capture_ms, and
// box_capture_untold_ms: the box's grabs with the damage not told), kbit/s of each, and the
// ratios box_over_whole, still_over_whole (ours) and lib_box_over_whole.

#include <benchmark/benchmark.h>
#include <x265.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_bare_x265.h"
#include "bench/bench_process_cpu.h"
#include "bench/bench_text_desktop.h"
#include "platform/capture/linux/x11_frame_grabber.h"
#include "platform/video/linux/x265_encoder_backend.h"
#include "tests/support/x11_painter.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kBox = 200;
constexpr int kFrames = 90;
constexpr int kUntimed = 10;
constexpr double kBitsPerSecond = 4.0 * kWidth * kHeight;  // the media layer's ceiling at this size

enum class Scene { box, whole, still };


testing::XvfbServer* server() {
  static auto instance = testing::XvfbServer::start({.width = kWidth, .height = kHeight});
  return instance ? &*instance : nullptr;
}

// The bench's server with the desktop drawn, a painter to change it and the host's grabber.
struct Screen {
  std::unique_ptr<testing::X11Painter> painter;
  std::unique_ptr<X11FrameGrabber> grabber;

  static std::optional<Screen> open() {
    auto* x = server();
    if (!x) return std::nullopt;
    CaptureError error;
    Screen screen{testing::X11Painter::make(x->displayName()), X11FrameGrabber::open(x->displayName(), &error)};
    if (!screen.painter || !screen.grabber) return std::nullopt;
    const std::vector<std::uint32_t> pixels = bench::textDesktop(kWidth, kHeight);
    screen.painter->put(pixels.data(), 0, 0, kWidth, kHeight);
    return screen;
  }

  // Frame `f` of a scene: draws it and answers the rectangles it changed.
  std::vector<DisplayRect> draw(Scene scene, int f) {
    if (scene == Scene::still) return {};
    if (scene == Scene::whole) {
      // The page scrolls a line: all of it moves up, and a new line shows at the bottom.
      painter->copy(0, 29, kWidth, kHeight - 29, 0, 28);
      std::vector<std::uint32_t> line(kWidth);
      for (int x = 0; x < kWidth; ++x) line[static_cast<std::size_t>(x)] = bench::textDesktopPixel(x, kHeight - 1, f);
      painter->put(line.data(), 0, kHeight - 1, kWidth, 1);
      return {{0, 28, kWidth, kHeight - 28}};
    }
    // The box slides right two pixels a frame; the strip it leaves shows the desktop again.
    const int x = 600 + 2 * f, y = 400;
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(kBox + 2) * kBox);
    for (int r = 0; r < kBox; ++r)
      for (int c = 0; c < kBox + 2; ++c) {
        const int sx = x - 2 + c, sy = y + r;
        const bool inBox = c >= 2;
        std::uint32_t p = bench::textDesktopPixel(sx, sy, 0);
        if (inBox) p = (r < 20) ? 0x3060a0 : bench::textDesktopPixel(c - 2 + 1000, r + 300, 0) ^ 0x000020;
        pixels[static_cast<std::size_t>(r) * (kBox + 2) + c] = p;
      }
    painter->put(pixels.data(), x - 2, y, kBox + 2, kBox);
    return {{static_cast<double>(x - 2), static_cast<double>(y), kBox + 2, kBox}};
  }
};

struct Result {
  double cpuSeconds = 0;
  double captureSeconds = 0;  // of cpuSeconds, the grab and conversion
  double bits = 0;
  int frames = 0;
  double msPerFrame() const { return frames ? cpuSeconds / frames * 1000 : 0; }
  double captureMsPerFrame() const { return frames ? captureSeconds / frames * 1000 : 0; }
  double kbps() const { return frames ? bits / frames * 60 / 1000 : 0; }
  void add(const Result& other) {
    cpuSeconds += other.cpuSeconds;
    captureSeconds += other.captureSeconds;
    bits += other.bits;
    frames += other.frames;
  }
};

// A copy of a captured picture, for the bare library to code afterwards.
struct Planes {
  std::vector<std::uint8_t> y, u, v;
};

// The host's path: grab (told what changed) and encode with a session of the real backend.
bool runOurs(Scene scene, Result& result, std::vector<Planes>& pictures) {
  auto screen = Screen::open();
  if (!screen) return false;

  X265EncoderBackend backend;
  auto session = backend.createSession({kWidth, kHeight, true});
  if (!session) return false;
  (*session)->setProperty(encoder_property::ExpectedFrameRate{60});
  (*session)->setProperty(encoder_property::AverageBitRate{static_cast<std::int64_t>(kBitsPerSecond)});
  (*session)->setProperty(encoder_property::DataRateLimits{kBitsPerSecond * 1.5 / 8, 1.0});
  if ((*session)->prepareToEncode() != VideoStatus::ok) return false;

  std::mutex mutex;
  std::condition_variable changed;
  bool coded = false;
  std::size_t bytes = 0;
  for (int f = 0; f < kFrames; ++f) {
    std::vector<DisplayRect> rects = f == 0 ? std::vector<DisplayRect>{} : screen->draw(scene, f);
    const double began = bench::processCpuSeconds();
    std::optional<std::span<const DisplayRect>> changedRects;
    if (f > 0) changedRects = std::span<const DisplayRect>(rects);
    auto picture = screen->grabber->grab({0, 0, kWidth, kHeight}, kWidth, kHeight, false, PixelFormat::i420, changedRects);
    if (!picture) return false;
    const double grabbed = bench::processCpuSeconds();
    {
      std::lock_guard lock(mutex);
      coded = false;
    }
    const auto status = (*session)->encode(picture, MediaTime::fromSeconds(f / 60.0, 600), MediaTime::fromSeconds(1 / 60.0, 600),
                                           f == 0, [&](VideoStatus, std::optional<EncodedSample> sample) {
                                             std::lock_guard lock(mutex);
                                             bytes = sample ? sample->data.size() : 0;
                                             coded = true;
                                             changed.notify_all();
                                           });
    if (status != VideoStatus::ok) return false;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return coded; });
    }
    const double spent = bench::processCpuSeconds() - began;
    if (f >= kUntimed) {
      result.cpuSeconds += spent;
      result.captureSeconds += grabbed - began;
      result.bits += 8.0 * static_cast<double>(bytes);
      ++result.frames;
    }
    Planes copy;
    for (int i = 0; i < 3; ++i) {
      auto& plane = i == 0 ? copy.y : i == 1 ? copy.u : copy.v;
      const int w = i == 0 ? kWidth : kWidth / 2, h = i == 0 ? kHeight : kHeight / 2;
      plane.resize(static_cast<std::size_t>(w) * h);
      for (int r = 0; r < h; ++r) std::memcpy(&plane[static_cast<std::size_t>(r) * w], picture->plane(i) + r * picture->stride(i), w);
    }
    pictures.push_back(std::move(copy));
  }
  (*session)->invalidate();
  return true;
}

// The box's grabs alone, the grabber not told what changed (so it reads and converts the whole
// screen each time, as it did before it was told): CPU seconds a frame.
bool runUntoldCapture(Result& result) {
  auto screen = Screen::open();
  if (!screen) return false;
  for (int f = 0; f < kFrames; ++f) {
    if (f > 0) screen->draw(Scene::box, f);
    const double began = bench::processCpuSeconds();
    auto picture = screen->grabber->grab({0, 0, kWidth, kHeight}, kWidth, kHeight, false, PixelFormat::i420);
    if (!picture) return false;
    if (f >= kUntimed) {
      result.captureSeconds += bench::processCpuSeconds() - began;
      ++result.frames;
    }
  }
  return true;
}

// The bare library, its own fast zero-latency defaults and rate control, on the same pictures.
bool runLibrary(const std::vector<Planes>& pictures, Result& result) {
  x265_param* param = x265_param_alloc();
  const bool ok = bench::applyBareX265Defaults(*param, kWidth, kHeight, kBitsPerSecond);
  x265_encoder* encoder = ok ? x265_encoder_open(param) : nullptr;
  x265_picture* picture = x265_picture_alloc();
  if (!encoder || !picture) {
    if (encoder) x265_encoder_close(encoder);
    x265_picture_free(picture);
    x265_param_free(param);
    return false;
  }
  x265_picture_init(param, picture);
  for (std::size_t f = 0; f < pictures.size(); ++f) {
    const Planes& source = pictures[f];
    picture->planes[0] = const_cast<std::uint8_t*>(source.y.data());
    picture->planes[1] = const_cast<std::uint8_t*>(source.u.data());
    picture->planes[2] = const_cast<std::uint8_t*>(source.v.data());
    picture->stride[0] = kWidth;
    picture->stride[1] = picture->stride[2] = kWidth / 2;
    picture->pts = static_cast<std::int64_t>(f);
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    const double began = bench::processCpuSeconds();
    const int produced = x265_encoder_encode(encoder, &nals, &count, picture, nullptr);
    const double spent = bench::processCpuSeconds() - began;
    std::size_t bytes = 0;
    for (std::uint32_t n = 0; n < count && produced > 0; ++n) bytes += nals[n].sizeBytes;
    if (static_cast<int>(f) >= kUntimed) {
      result.cpuSeconds += spent;
      result.bits += 8.0 * static_cast<double>(bytes);
      ++result.frames;
    }
  }
  x265_encoder_close(encoder);
  x265_picture_free(picture);
  x265_param_free(param);
  return true;
}

void BM_SmallChangeBesideWholeScreen(benchmark::State& state) {
  if (!server()) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  Result box, whole, still, libBox, libWhole, untold;
  for (auto _ : state) {
    if (!runUntoldCapture(untold)) {
      state.SkipWithError("the capture failed");
      return;
    }
    for (Scene scene : {Scene::box, Scene::whole, Scene::still}) {
      std::vector<Planes> pictures;
      Result ours, library;
      // The still screen is the floor of our own path; the library is not run on it.
      if (!runOurs(scene, ours, pictures) || (scene != Scene::still && !runLibrary(pictures, library))) {
        state.SkipWithError("the capture or the encoder failed");
        return;
      }
      (scene == Scene::box ? box : scene == Scene::whole ? whole : still).add(ours);
      if (scene == Scene::box) libBox.add(library);
      if (scene == Scene::whole) libWhole.add(library);
    }
  }
  state.counters["box_ms"] = box.msPerFrame();
  state.counters["whole_ms"] = whole.msPerFrame();
  state.counters["still_ms"] = still.msPerFrame();
  state.counters["box_over_whole"] = box.msPerFrame() / whole.msPerFrame();
  state.counters["still_over_whole"] = still.msPerFrame() / whole.msPerFrame();
  state.counters["box_capture_ms"] = box.captureMsPerFrame();
  state.counters["whole_capture_ms"] = whole.captureMsPerFrame();
  state.counters["box_capture_untold_ms"] = untold.captureMsPerFrame();
  state.counters["box_kbps"] = box.kbps();
  state.counters["whole_kbps"] = whole.kbps();
  state.counters["lib_box_ms"] = libBox.msPerFrame();
  state.counters["lib_whole_ms"] = libWhole.msPerFrame();
  state.counters["lib_box_over_whole"] = libBox.msPerFrame() / libWhole.msPerFrame();
  state.counters["lib_box_kbps"] = libBox.kbps();
  state.counters["lib_whole_kbps"] = libWhole.kbps();
}
BENCHMARK(BM_SmallChangeBesideWholeScreen)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tavrel
