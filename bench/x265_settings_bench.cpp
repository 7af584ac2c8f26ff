// The x265 settings of the host's sessions, chosen by measurement.
//
// BM_X265SettingsTable: a table of candidate settings on screen-content pictures at 1920 x 1080
// (bench_screen_scenes.h: text and windows, a scroll, a video in a window, the whole screen a
// new colour, the whole screen new text), each at the media layer's opening bitrate for the
// size (its ceiling, 4 bits a pixel a second; TAVREL_SETTINGS_BPS sets another) with the
// sessions' own per-frame quantiser choice (QpRateController), on a pool of 4 library threads.
// Each row and scene: the per-frame latency (from handing the picture over to its frame coming
// out; p50), frames per second back to back, CPU per frame (the process's, all threads), the
// bitrate spent, and the decoded picture's luma SSIM and PSNR against its source (the
// encoder's reconstruction, which is what a decoder shows). Run it pinned to 4 cores
// (`taskset -c 4-7`) to read "fps on 4 cores". The rows run interleaved, TAVREL_SETTINGS_PASSES
// times (default 2), and each cell keeps its quickest pass, so that another process's burst
// of load on the machine falls on one pass of one cell, not on one row; TAVREL_SETTINGS_ROWS
// ("session|me ") runs only the rows whose names contain one of its parts. The table goes to
// standard error; the counters are those of the sessions' settings row.
//
// BM_X265SettingsBesideLibraryDefaults: the sessions' settings beside the bare library with its
// own fast zero-latency defaults and rate control at the same bitrate, on the text scene, both
// on 4 worker threads, alternating rounds; `fps_ratio` is ours over the library's.

#include <benchmark/benchmark.h>
#include <time.h>
#include <x265.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_bare_x265.h"
#include "bench/bench_screen_scenes.h"
#include "platform/video/linux/qp_rate_controller.h"
#include "platform/video/linux/x265_encoder_backend.h"

namespace tavrel {
namespace {

using bench::kSceneHeight;
using bench::kSceneWidth;
using bench::Scene;

constexpr int kWidth = kSceneWidth;
constexpr int kHeight = kSceneHeight;
constexpr int kFrames = 40;
// The key frame and the two after it are not counted: every stream pays them once.
constexpr int kUntimed = 3;
constexpr int kPoolThreads = 4;

double defaultBitsPerSecond() {
  if (const char* bps = std::getenv("TAVREL_SETTINGS_BPS"); bps && *bps) return std::strtod(bps, nullptr);
  return 4.0 * kWidth * kHeight;  // the media layer's ceiling at this size, its LAN opening target
}

// TAVREL_SETTINGS_ROWS="session|me " keeps the rows whose names contain one of the parts.
bool rowWanted(const std::string& name) {
  const char* wanted = std::getenv("TAVREL_SETTINGS_ROWS");
  if (!wanted || !*wanted) return true;
  const std::string list = wanted;
  for (std::size_t from = 0; from <= list.size();) {
    const std::size_t bar = std::min(list.find('|', from), list.size());
    if (bar > from && name.find(list.substr(from, bar - from)) != std::string::npos) return true;
    from = bar + 1;
  }
  return false;
}

int passes() {
  if (const char* n = std::getenv("TAVREL_SETTINGS_PASSES"); n && *n) return std::max(1, std::atoi(n));
  return 2;
}

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

const std::vector<std::shared_ptr<PixelBuffer>>& scenePictures(Scene scene) {
  static std::map<Scene, std::vector<std::shared_ptr<PixelBuffer>>> made;
  auto& pictures = made[scene];
  if (pictures.empty()) {
    for (int f = 0; f < kFrames; ++f) pictures.push_back(bench::scenePicture(scene, f));
  }
  return pictures;
}

// The settings of a row: false when the library refuses them.
using Settings = std::function<bool(x265_param&, std::string& pools)>;

bool sessionSettings(x265_param& p, std::string& pools) {
  return applyX265SessionSettings(p, kWidth, kHeight, 60, kPoolThreads, pools);
}

// The sessions' settings with something changed.
Settings sessionWith(std::function<void(x265_param&)> change) {
  return [change](x265_param& p, std::string& pools) {
    if (!sessionSettings(p, pools)) return false;
    change(p);
    return x265_param_apply_profile(&p, "main") >= 0;
  };
}

// One of the library's presets with its zero-latency tuning, as a session runs it (a quantiser
// set per frame, no refreshes of its own, 4 pool threads).
Settings preset(const char* name) {
  return [name](x265_param& p, std::string& pools) {
    if (x265_param_default_preset(&p, name, "zerolatency") < 0) return false;
    p.logLevel = X265_LOG_NONE;
    p.sourceWidth = kWidth;
    p.sourceHeight = kHeight;
    p.internalCsp = X265_CSP_I420;
    p.fpsNum = 60;
    p.fpsDenom = 1;
    p.bframes = 0;
    p.lookaheadDepth = 0;
    p.bDisableLookahead = 1;
    p.frameNumThreads = 1;
    p.keyframeMax = 1 << 24;
    p.scenecutThreshold = 0;
    p.bRepeatHeaders = 0;
    pools = std::to_string(kPoolThreads);
    p.numaPools = pools.c_str();
    p.rc.rateControlMode = X265_RC_CQP;
    p.rc.qp = 32;
    return x265_param_apply_profile(&p, "main") >= 0;
  };
}

struct Row {
  std::string name;
  Settings settings;
};

// The candidates. The sessions' own settings first; the others name what they change.
const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {"session (default)", sessionSettings},
      {"session, fast (behind)", [](x265_param& p, std::string& pools) {
         return sessionSettings(p, pools) && applyX265FastSettings(p) && x265_param_apply_profile(&p, "main") >= 0;
       }},
      {"before: me dia, deblock", sessionWith([](x265_param& p) {
         p.searchMethod = X265_DIA_SEARCH;
         p.bEnableLoopFilter = 1;
       })},
      {"preset ultrafast", preset("ultrafast")},
      {"preset superfast", preset("superfast")},
      {"preset veryfast", preset("veryfast")},
      {"me dia", sessionWith([](x265_param& p) { p.searchMethod = X265_DIA_SEARCH; })},
      {"me hex", sessionWith([](x265_param& p) { p.searchMethod = X265_HEX_SEARCH; })},
      {"me umh", sessionWith([](x265_param& p) { p.searchMethod = X265_UMH_SEARCH; })},
      {"me range 16", sessionWith([](x265_param& p) { p.searchRange = 16; })},
      {"subme 1", sessionWith([](x265_param& p) { p.subpelRefine = 1; })},
      {"refs 2", sessionWith([](x265_param& p) { p.maxNumReferences = 2; })},
      {"min CU 16", sessionWith([](x265_param& p) { p.minCUSize = 16; })},
      {"CTU 16", sessionWith([](x265_param& p) { p.maxCUSize = 16; })},
      {"CTU 64", sessionWith([](x265_param& p) { p.maxCUSize = 64; })},
      {"rd 1", sessionWith([](x265_param& p) { p.rdLevel = 1; })},
      {"rd 3", sessionWith([](x265_param& p) { p.rdLevel = 3; })},
      {"deblocking", sessionWith([](x265_param& p) { p.bEnableLoopFilter = 1; })},
      {"SAO", sessionWith([](x265_param& p) { p.bEnableSAO = 1; })},
      {"SAO, limited", sessionWith([](x265_param& p) {
         p.bEnableSAO = 1;
         p.bLimitSAO = 1;
       })},
      {"transform skip", sessionWith([](x265_param& p) {
         p.bEnableTransformSkip = 1;
         p.bEnableTSkipFast = 1;
       })},
      {"merge candidates 1", sessionWith([](x265_param& p) { p.maxNumMergeCand = 1; })},
      {"no early skip", sessionWith([](x265_param& p) { p.bEnableEarlySkip = 0; })},
      {"lookahead on", sessionWith([](x265_param& p) { p.bDisableLookahead = 0; })},
      {"no WPP", sessionWith([](x265_param& p) { p.bEnableWavefront = 0; })},
      {"WPP + 4 slices", sessionWith([](x265_param& p) { p.maxSlices = 4; })},
      {"parallel mode analysis", sessionWith([](x265_param& p) { p.bDistributeModeAnalysis = 1; })},
      {"parallel motion search", sessionWith([](x265_param& p) { p.bDistributeMotionEstimation = 1; })},
      {"frame threads 2", sessionWith([](x265_param& p) { p.frameNumThreads = 2; })},
  };
  return all;
}

struct Cell {
  double p50Ms = 0;
  double fps = 0;
  double cpuMs = 0;
  double kbps = 0;
  double ssim = 0;
  double psnr = 0;
  bool ok = false;
};

// One run of `row` over the scene's pictures, back to back; `quality` measures the decoded
// pictures too (outside the timing).
Cell encodeScene(const Row& row, Scene scene, double bitsPerSecond, bool quality) {
  Cell cell;
  x265_param* param = x265_param_alloc();
  std::string pools;
  x265_encoder* encoder = row.settings(*param, pools) ? x265_encoder_open(param) : nullptr;
  x265_picture* picture = x265_picture_alloc();
  if (!encoder || !picture) {
    if (encoder) x265_encoder_close(encoder);
    x265_picture_free(picture);
    x265_param_free(param);
    x265_cleanup();
    return cell;
  }
  x265_picture_init(param, picture);
  QpRateController rate(double(kWidth) * kHeight);
  rate.setAverageBitsPerSecond(bitsPerSecond);
  rate.setExpectedFrameRate(60);
  const auto& pictures = scenePictures(scene);
  std::vector<double> submittedAt(pictures.size()), latencies;
  double bits = 0, ssim = 0, psnr = 0, timedWall = 0, timedCpu = 0;
  int timed = 0;
  using SteadyClock = std::chrono::steady_clock;
  const auto seconds = [] { return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count(); };
  // Frames in flight (more than one with frame threads) are flushed at the end with a null picture.
  for (std::size_t i = 0; i <= pictures.size(); ++i) {
    const bool flushing = i == pictures.size();
    if (!flushing) {
      const PixelBuffer& source = *pictures[i];
      for (int plane = 0; plane < 3; ++plane) {
        picture->planes[plane] = const_cast<std::uint8_t*>(source.plane(plane));
        picture->stride[plane] = source.stride(plane);
      }
      picture->pts = static_cast<std::int64_t>(i);
      picture->sliceType = i == 0 ? X265_TYPE_IDR : X265_TYPE_AUTO;
      picture->forceqp = rate.nextQp(i == 0, static_cast<double>(i) / 60.0) + 1;  // the library takes qp + 1
    }
    for (;;) {
      x265_nal* nals = nullptr;
      std::uint32_t count = 0;
      x265_picture out;
      const double cpuBefore = cpuSeconds();
      const double began = seconds();
      if (!flushing) submittedAt[i] = began;
      const int produced = x265_encoder_encode(encoder, &nals, &count, flushing ? nullptr : picture, &out);
      const double ended = seconds();
      if (produced < 0) break;
      std::size_t bytes = 0;
      for (std::uint32_t n = 0; n < count && produced > 0; ++n) bytes += nals[n].sizeBytes;
      if (!flushing || produced > 0) {
        // The call's time counts for the frames that are timed, whichever came out of it.
        if (i >= kUntimed) {
          timedWall += ended - began;
          timedCpu += cpuSeconds() - cpuBefore;
        }
      }
      if (produced > 0) {
        const auto frame = static_cast<std::size_t>(out.pts);
        rate.frameEncoded(bytes);
        if (frame >= static_cast<std::size_t>(kUntimed)) {
          latencies.push_back((ended - submittedAt[frame]) * 1000.0);
          bits += 8.0 * static_cast<double>(bytes);
          ++timed;
          if (quality) {
            const auto* decoded = static_cast<const std::uint8_t*>(out.planes[0]);
            ssim += bench::lumaSsim(decoded, out.stride[0], *pictures[frame]);
            psnr += bench::lumaPsnr(decoded, out.stride[0], *pictures[frame]);
          }
        }
      }
      if (!flushing || produced <= 0) break;
    }
  }
  x265_encoder_close(encoder);
  x265_picture_free(picture);
  x265_param_free(param);
  // Lets the next row choose another coding-tree size.
  x265_cleanup();
  if (timed == 0) return cell;
  std::sort(latencies.begin(), latencies.end());
  cell.p50Ms = latencies[latencies.size() / 2];
  cell.fps = timed / timedWall;
  cell.cpuMs = timedCpu * 1000.0 / timed;
  cell.kbps = bits / timed * 60 / 1000;
  cell.ssim = ssim / timed;
  cell.psnr = psnr / timed;
  cell.ok = true;
  return cell;
}

void BM_X265SettingsTable(benchmark::State& state) {
  const double bitsPerSecond = defaultBitsPerSecond();
  const auto& all = rows();
  std::vector<std::map<Scene, Cell>> table(all.size());
  for (auto _ : state) {
    for (int pass = 0; pass < passes(); ++pass) {
      for (Scene scene : bench::kScenes) {
        for (std::size_t r = 0; r < all.size(); ++r) {
          if (!rowWanted(all[r].name)) continue;
          const Cell cell = encodeScene(all[r], scene, bitsPerSecond, pass == 0);
          Cell& kept = table[r][scene];
          if (pass == 0) {
            kept = cell;
          } else if (cell.ok) {
            kept.p50Ms = std::min(kept.p50Ms, cell.p50Ms);
            kept.fps = std::max(kept.fps, cell.fps);
            kept.cpuMs = std::min(kept.cpuMs, cell.cpuMs);
          }
        }
      }
    }
  }
  std::fprintf(stderr, "x265 settings at %dx%d, %.0f kbit/s, %d pool threads: per scene p50 ms / fps / CPU ms a frame"
                       " / kbit/s / SSIM / PSNR dB\n", kWidth, kHeight, bitsPerSecond / 1000, kPoolThreads);
  std::fprintf(stderr, "%-24s", "row");
  for (Scene scene : bench::kScenes) std::fprintf(stderr, " | %-42s", bench::sceneName(scene));
  std::fprintf(stderr, "\n");
  for (std::size_t r = 0; r < all.size(); ++r) {
    if (!rowWanted(all[r].name)) continue;
    std::fprintf(stderr, "%-24s", all[r].name.c_str());
    for (Scene scene : bench::kScenes) {
      const Cell& c = table[r][scene];
      if (!c.ok) {
        std::fprintf(stderr, " | %-42s", "refused");
        continue;
      }
      std::fprintf(stderr, " | %5.1f %5.1f %5.1f %5.0f %6.4f %5.2f", c.p50Ms, c.fps, c.cpuMs, c.kbps, c.ssim, c.psnr);
    }
    std::fprintf(stderr, "\n");
  }
  for (Scene scene : bench::kScenes) {
    const Cell& c = table[0][scene];
    const std::string name = bench::sceneName(scene);
    state.counters[name + "_p50_ms"] = c.p50Ms;
    state.counters[name + "_fps"] = c.fps;
    state.counters[name + "_ssim"] = c.ssim;
  }
}
BENCHMARK(BM_X265SettingsTable)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

struct Totals {
  double seconds = 0, bits = 0, psnr = 0;
  int frames = 0;
};

enum class Kind { ours, libraryDefaults };

// One round: opens an encoder, encodes kFrames text pictures, closes it.
bool round(Kind kind, Totals& totals) {
  const double bitsPerSecond = defaultBitsPerSecond();
  x265_param* param = x265_param_alloc();
  std::string pools = std::to_string(kPoolThreads);
  bool ok = false;
  if (kind == Kind::ours) {
    ok = applyX265SessionSettings(*param, kWidth, kHeight, 60, kPoolThreads, pools);
  } else {
    ok = bench::applyBareX265Defaults(*param, kWidth, kHeight, bitsPerSecond);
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
  rateController.setAverageBitsPerSecond(bitsPerSecond);
  rateController.setExpectedFrameRate(60);
  const auto& pictures = scenePictures(Scene::text);
  for (int i = 0; i < kFrames; ++i) {
    const PixelBuffer& source = *pictures[static_cast<std::size_t>(i)];
    for (int plane = 0; plane < 3; ++plane) {
      picture->planes[plane] = const_cast<std::uint8_t*>(source.plane(plane));
      picture->stride[plane] = source.stride(plane);
    }
    picture->pts = i;
    picture->sliceType = i == 0 ? X265_TYPE_IDR : X265_TYPE_AUTO;
    if (kind == Kind::ours) picture->forceqp = rateController.nextQp(i == 0, i / 60.0) + 1;
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    x265_picture out;
    const auto started = std::chrono::steady_clock::now();
    const int produced = x265_encoder_encode(encoder, &nals, &count, picture, &out);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::size_t bytes = 0;
    for (std::uint32_t n = 0; n < count && produced > 0; ++n) bytes += nals[n].sizeBytes;
    if (kind == Kind::ours) rateController.frameEncoded(bytes);
    if (i >= kUntimed && produced > 0) {
      totals.seconds += seconds;
      totals.bits += 8.0 * static_cast<double>(bytes);
      totals.psnr += bench::lumaPsnr(static_cast<const std::uint8_t*>(out.planes[0]), out.stride[0], source);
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
  for (auto _ : state) {
    Totals oursRound, defaultsRound;
    if (!round(Kind::ours, oursRound) || !round(Kind::libraryDefaults, defaultsRound)) {
      state.SkipWithError("encoder refused the settings");
      return;
    }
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
