// The encoder's half of the frame road at 1920 x 1080, beside the bare library on the same
// pictures. "Bare" is libx265 with the same session settings (applyX265SessionSettings) and
// the quantiser chosen as the session did before it followed its own speed: no warm-up,
// whole key frames at the interval, NV12 captures converted to I420 before encoding.
//   - BM_CaptureToEncoderLayout: a captured BGRX picture to what the library reads: one pass
//     to I420 against a pass to NV12 and a second to I420.
//   - BM_FirstChangesAfterOpen: the first three whole-screen changes after a session opens
//     (goal: under 40 ms each).
//   - BM_PeriodicKeyFrame: frames a 60 fps stream sheds at the interval's key frame (goal 0).
//   - BM_SmallChangeCpu: CPU time per frame of a 200 x 200 moving box against a whole-screen
//     change (goal: 0.25 or less), on as many workers as the bench may use.
//   - BM_MemoryAfterSessions: resident memory after six sessions have come and gone against
//     before the first (goal: within 50 MiB).
// Build it in a release tree; TAVREL_BENCH_POOL sets the library's worker threads (default 4).

#include <benchmark/benchmark.h>
#include <x265.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/capture/linux/bgrx_to_yuv420.h"
#include "platform/system/process_memory.h"
#include "platform/video/linux/picture_scaler.h"
#include "platform/video/linux/qp_rate_controller.h"
#include "platform/video/linux/x265_encoder_backend.h"
#include "platform/video/test_pattern.h"

namespace tavrel {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr double kInterval = 1.0 / 60;
constexpr double kBitsPerSecond = 4.0 * kWidth * kHeight;  // the media layer's ceiling at this size
constexpr int kKeyInterval = 60;

int poolThreads() {
  const char* text = std::getenv("TAVREL_BENCH_POOL");
  return text != nullptr ? std::max(1, std::atoi(text)) : 4;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double cpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

std::shared_ptr<PixelBuffer> pattern(int index) {
  auto picture = PixelBuffer::make(PixelFormat::i420, kWidth, kHeight);
  drawTestPattern(*picture, index, TestPatternKind::detailed);
  return picture;
}

// Whole-screen changes: the detailed pattern scrolling.
const std::vector<std::shared_ptr<PixelBuffer>>& wholeScreens() {
  static const auto pictures = [] {
    std::vector<std::shared_ptr<PixelBuffer>> out;
    for (int i = 0; i < 30; ++i) out.push_back(pattern(i));
    return out;
  }();
  return pictures;
}

// A still detailed screen with a 200 x 200 textured box moving 8 pixels a frame.
const std::vector<std::shared_ptr<PixelBuffer>>& movingBox() {
  static const auto pictures = [] {
    std::vector<std::shared_ptr<PixelBuffer>> out;
    const auto background = pattern(0);
    for (int i = 0; i < 30; ++i) {
      auto picture = PixelBuffer::make(PixelFormat::i420, kWidth, kHeight);
      for (int p = 0; p < 3; ++p) {
        for (int row = 0; row < picture->planeHeight(p); ++row) {
          std::copy_n(background->plane(p) + row * background->stride(p), picture->planeRowBytes(p),
                      picture->plane(p) + row * picture->stride(p));
        }
      }
      const int x0 = 200 + 8 * i, y0 = 300;
      for (int y = y0; y < y0 + 200; ++y) {
        for (int x = x0; x < x0 + 200; ++x) {
          picture->plane(0)[y * picture->stride(0) + x] = ((x / 8 + y / 8) % 2) != 0 ? 200 : 40;
        }
      }
      out.push_back(std::move(picture));
    }
    return out;
  }();
  return pictures;
}

// The library alone, with the session's settings and the rate control the session had
// before it followed its own speed.
class BareEncoder {
 public:
  BareEncoder() : rate_(double(kWidth) * kHeight) {
    param_ = x265_param_alloc();
    if (!applyX265SessionSettings(*param_, kWidth, kHeight, 60, poolThreads(), pools_)) return;
    encoder_ = x265_encoder_open(param_);
    picture_ = x265_picture_alloc();
    x265_picture_init(param_, picture_);
    rate_.setAverageBitsPerSecond(kBitsPerSecond);
    rate_.setLimit(kBitsPerSecond * 1.5 / 8, 1.0);
    rate_.setExpectedFrameRate(60);
  }
  ~BareEncoder() {
    if (encoder_ != nullptr) x265_encoder_close(encoder_);
    if (picture_ != nullptr) x265_picture_free(picture_);
    x265_param_free(param_);
  }
  bool ok() const { return encoder_ != nullptr && picture_ != nullptr; }

  // Seconds to encode `source` (I420), a whole key frame when `key`.
  double encode(const PixelBuffer& source, bool key) {
    for (int i = 0; i < 3; ++i) {
      picture_->planes[i] = const_cast<std::uint8_t*>(source.plane(i));
      picture_->stride[i] = source.stride(i);
    }
    picture_->pts = frames_;
    picture_->sliceType = key ? X265_TYPE_IDR : X265_TYPE_AUTO;
    picture_->forceqp = rate_.nextQp(key, static_cast<double>(frames_) * kInterval) + 1;
    ++frames_;
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    x265_picture out;
    const auto started = std::chrono::steady_clock::now();
    const int produced = x265_encoder_encode(encoder_, &nals, &count, picture_, &out);
    const double took = seconds(started);
    std::size_t bytes = 0;
    for (std::uint32_t i = 0; i < count && produced > 0; ++i) bytes += nals[i].sizeBytes;
    rate_.frameEncoded(bytes);
    return took;
  }

 private:
  x265_param* param_ = nullptr;
  x265_encoder* encoder_ = nullptr;
  x265_picture* picture_ = nullptr;
  std::string pools_;
  QpRateController rate_;
  std::int64_t frames_ = 0;
};

// A session as the media layer opens one (prepared: warmed up while the viewer attaches).
class OurEncoder {
 public:
  explicit OurEncoder(X265EncoderBackend& backend) {
    using namespace encoder_property;
    auto created = backend.createSession({kWidth, kHeight, true});
    if (!created) return;
    session_ = std::move(*created);
    for (const EncoderProperty& property : std::vector<EncoderProperty>{
             RealTime{true}, AllowFrameReordering{false}, ExpectedFrameRate{60}, MaxKeyFrameInterval{kKeyInterval},
             AverageBitRate{static_cast<std::int64_t>(kBitsPerSecond)}, DataRateLimits{kBitsPerSecond * 1.5 / 8, 1.0}}) {
      session_->setProperty(property);
    }
    session_->prepareToEncode();
    session_->completeFrames();  // the warm-up, before the first picture comes
  }
  bool ok() const { return session_ != nullptr; }

  // Seconds from hand-over to answer.
  double encode(std::shared_ptr<const PixelBuffer> picture, bool force = false) {
    std::promise<void> done;
    const auto started = std::chrono::steady_clock::now();
    session_->encode(std::move(picture), MediaTime::make(frames_ * 10, 600), MediaTime::make(10, 600), force,
                     [&](VideoStatus, std::optional<EncodedSample>) { done.set_value(); });
    done.get_future().wait();
    ++frames_;
    return seconds(started);
  }

 private:
  std::unique_ptr<EncoderSession> session_;
  std::int64_t frames_ = 0;
};

X265EncoderOptions ourOptions() {
  X265EncoderOptions options;
  options.poolThreads = poolThreads();
  return options;
}

// Frames a 60 fps source loses while a frame takes `took` seconds to encode.
int shedBy(double took) { return std::max(0, static_cast<int>(std::ceil(took / kInterval)) - 1); }

void BM_CaptureToEncoderLayout(benchmark::State& state) {
  const bool twoPasses = state.range(0) != 0;
  std::vector<std::uint32_t> bgrx(static_cast<std::size_t>(kWidth) * kHeight);
  for (std::size_t i = 0; i < bgrx.size(); ++i) bgrx[i] = static_cast<std::uint32_t>(i * 2654435761u);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(bgrx.data());
  auto nv12 = PixelBuffer::make(PixelFormat::nv12, kWidth, kHeight);
  auto i420 = PixelBuffer::make(PixelFormat::i420, kWidth, kHeight);
  PictureScaler scaler;
  for (auto _ : state) {
    if (twoPasses) {
      convertBgrxToYuv420(bytes, kWidth * 4, kWidth, kHeight, *nv12);
      scaler.scale(*nv12, *i420, PictureScaler::Filter::bilinear);
    } else {
      convertBgrxToYuv420(bytes, kWidth * 4, kWidth, kHeight, *i420);
    }
    benchmark::DoNotOptimize(i420->plane(0)[0]);
  }
}
BENCHMARK(BM_CaptureToEncoderLayout)->ArgName("nv12ThenI420")->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

void BM_FirstChangesAfterOpen(benchmark::State& state) {
  std::vector<double> ours(3), bare(3);
  int rounds = 0;
  for (auto _ : state) {
    {
      BareEncoder encoder;
      if (!encoder.ok()) return state.SkipWithError("no bare encoder");
      for (int i = 0; i < 3; ++i) bare[i] += encoder.encode(*wholeScreens()[i], i == 0);
    }
    {
      X265EncoderBackend backend(ourOptions());
      OurEncoder encoder(backend);
      if (!encoder.ok()) return state.SkipWithError("no session");
      for (int i = 0; i < 3; ++i) ours[i] += encoder.encode(wholeScreens()[i], i == 0);
    }
    ++rounds;
  }
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i + 1);
    state.counters["ours" + n + "_ms"] = ours[i] / rounds * 1000;
    state.counters["bare" + n + "_ms"] = bare[i] / rounds * 1000;
    state.counters["ratio" + n] = ours[i] / bare[i];
  }
}
BENCHMARK(BM_FirstChangesAfterOpen)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_PeriodicKeyFrame(benchmark::State& state) {
  const auto& pictures = wholeScreens();
  int oursShed = 0, bareShed = 0;
  double oursWorst = 0, bareWorst = 0;
  int rounds = 0;
  for (auto _ : state) {
    // From ten frames before the second key frame to a second after it.
    constexpr int kFrom = kKeyInterval - 10, kTo = 2 * kKeyInterval;
    {
      BareEncoder encoder;
      if (!encoder.ok()) return state.SkipWithError("no bare encoder");
      for (int i = 0; i < kTo; ++i) {
        const double took = encoder.encode(*pictures[i % pictures.size()], i % kKeyInterval == 0);
        if (i < kFrom) continue;
        bareShed += shedBy(took);
        bareWorst = std::max(bareWorst, took);
      }
    }
    {
      X265EncoderBackend backend(ourOptions());
      OurEncoder encoder(backend);
      if (!encoder.ok()) return state.SkipWithError("no session");
      for (int i = 0; i < kTo; ++i) {
        const double took = encoder.encode(pictures[i % pictures.size()]);
        if (i < kFrom) continue;
        oursShed += shedBy(took);
        oursWorst = std::max(oursWorst, took);
      }
    }
    ++rounds;
  }
  state.counters["ours_shed"] = double(oursShed) / rounds;
  state.counters["bare_shed"] = double(bareShed) / rounds;
  state.counters["ours_worst_ms"] = oursWorst * 1000;
  state.counters["bare_worst_ms"] = bareWorst * 1000;
  state.counters["worst_ratio"] = oursWorst / bareWorst;
}
BENCHMARK(BM_PeriodicKeyFrame)->Iterations(2)->Unit(benchmark::kMillisecond);

// CPU seconds per frame over `frames` frames of `pictures`, after a first key frame.
template <class Encode>
double cpuPerFrame(const std::vector<std::shared_ptr<PixelBuffer>>& pictures, int frames, Encode encode) {
  encode(*pictures[0], 0);
  const double started = cpuSeconds();
  for (int i = 1; i <= frames; ++i) encode(*pictures[i % pictures.size()], i);
  return (cpuSeconds() - started) / frames;
}

void BM_SmallChangeCpu(benchmark::State& state) {
  constexpr int kFrames = 90;
  double oursBox = 0, oursWhole = 0, bareBox = 0, bareWhole = 0;
  for (auto _ : state) {
    for (const bool box : {true, false}) {
      const auto& pictures = box ? movingBox() : wholeScreens();
      BareEncoder bare;
      if (!bare.ok()) return state.SkipWithError("no bare encoder");
      (box ? bareBox : bareWhole) +=
          cpuPerFrame(pictures, kFrames, [&](const PixelBuffer& p, int i) { bare.encode(p, i == 0); });
    }
    for (const bool box : {true, false}) {
      const auto& pictures = box ? movingBox() : wholeScreens();
      X265EncoderBackend backend(ourOptions());
      OurEncoder ours(backend);
      if (!ours.ok()) return state.SkipWithError("no session");
      (box ? oursBox : oursWhole) += cpuPerFrame(pictures, kFrames, [&](const PixelBuffer& p, int) {
        ours.encode(std::shared_ptr<const PixelBuffer>(std::shared_ptr<const PixelBuffer>{}, &p));
      });
    }
  }
  state.counters["ours_box_ms"] = oursBox / double(state.iterations()) * 1000;
  state.counters["ours_whole_ms"] = oursWhole / double(state.iterations()) * 1000;
  state.counters["bare_box_ms"] = bareBox / double(state.iterations()) * 1000;
  state.counters["bare_whole_ms"] = bareWhole / double(state.iterations()) * 1000;
  state.counters["ours_box_share"] = oursBox / oursWhole;
  state.counters["bare_box_share"] = bareBox / bareWhole;
}
BENCHMARK(BM_SmallChangeCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

double residentMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

void BM_MemoryAfterSessions(benchmark::State& state) {
  ProcessMemory::keepFreedBuffersForReuse();  // as the host program sets it
  wholeScreens();
  for (auto _ : state) {
    const double fresh = residentMiB();
    for (int session = 0; session < 6; ++session) {
      BareEncoder encoder;
      for (int i = 0; encoder.ok() && i < 30; ++i) encoder.encode(*wholeScreens()[i], i == 0);
    }
    const double afterBare = residentMiB();
    for (int session = 0; session < 6; ++session) {
      X265EncoderBackend backend(ourOptions());
      OurEncoder encoder(backend);
      for (int i = 0; encoder.ok() && i < 30; ++i) encoder.encode(wholeScreens()[i]);
    }
    const double afterOurs = residentMiB();
    state.counters["fresh_MiB"] = fresh;
    state.counters["bare_added_MiB"] = afterBare - fresh;
    state.counters["ours_added_MiB"] = afterOurs - fresh;
  }
}
BENCHMARK(BM_MemoryAfterSessions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel
