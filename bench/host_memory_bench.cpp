// The host program's resident memory before, while and after phones view it: the host on a
// 1920 x 1080 Xvfb of its own, then one and then six viewing sessions of the reference client
// at once while a box moves across the screen, each for a few seconds. Printed for each:
//   - unpaired: the host just started, before any phone paired (the honest baseline);
//   - fresh: before the first viewer came (after the phones were paired and the host idled);
//   - peak: the most resident while the viewers watched and left;
//   - settled: some seconds after the last viewer left, and how far above fresh and above
//     the unpaired host that is, beside the goal of 50 MiB; and over the unpaired host once
//     more 10 s later (settled_later), to tell memory still on its way back from memory held;
//   - per viewer: what the peak held above fresh for each viewer, beside what a bare x265
//     encoder at the sessions' settings holds once it has coded the same moving box at 1080p
//     (measured in this process before anything else, `x265_MiB`), and the rest
//     (`viewer_over_x265_MiB`, goal 40 MiB).
// Both programs are the ones built beside this benchmark: build it in a release tree.
// TAVREL_MEMORY_BENCH_SMAPS=PATH saves the host's /proc/PID/smaps at the settled point (of the
// last measurement run), to see what the memory still held is, and at the end of the viewing
// to PATH-viewing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>
#include <x265.h>

#include "bench/bench_live_host.h"
#include "platform/video/linux/x265_encoder_backend.h"
#include "platform/video/pixel_buffer.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kMostViewers = 6;
constexpr auto kViewing = 8s;
constexpr auto kSettling = 10s;
constexpr auto kSettlingLater = 20s;
constexpr double kGoalMiB = 50;
constexpr double kViewerGoalMiB = 40;
constexpr double kMiB = 1024.0 * 1024.0;

// A field of /proc/PID/status given in kB ("VmRSS"), in bytes; 0 when it cannot be read.
double statusBytes(pid_t pid, std::string_view field) {
  std::istringstream lines(testing::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtod(line.c_str() + field.size() + 1, nullptr) * 1024.0;
    }
  }
  return 0;
}

// What a bare x265 encoder at the sessions' settings adds to this process's resident memory
// once it has coded 30 frames of a box crossing a grey 1080p screen (its picture store full).
double bareEncoderBytes() {
  static const double bytes = [] {
    const pid_t self = getpid();
    const double before = statusBytes(self, "VmRSS");
    x265_param* param = x265_param_alloc();
    std::string pools;
    x265_encoder* encoder =
        applyX265SessionSettings(*param, kWidth, kHeight, 60, 0, pools) ? x265_encoder_open(param) : nullptr;
    auto source = PixelBuffer::make(PixelFormat::i420, kWidth, kHeight);
    x265_picture* picture = x265_picture_alloc();
    double after = before;
    if (encoder && source && picture) {
      x265_picture_init(param, picture);
      for (int i = 0; i < 30; ++i) {
        source->fill(126, 128, 128);
        for (int row = 440; row < 640; ++row) {
          std::memset(source->plane(0) + static_cast<std::ptrdiff_t>(row) * source->stride(0) + i * 12, 235, 200);
        }
        for (int plane = 0; plane < 3; ++plane) {
          picture->planes[plane] = source->plane(plane);
          picture->stride[plane] = source->stride(plane);
        }
        picture->pts = i;
        picture->sliceType = i == 0 ? X265_TYPE_IDR : X265_TYPE_AUTO;
        picture->forceqp = 30 + 1;
        x265_nal* nals = nullptr;
        std::uint32_t count = 0;
        x265_picture out;
        x265_encoder_encode(encoder, &nals, &count, picture, &out);
      }
      after = statusBytes(self, "VmRSS");
    }
    if (encoder) x265_encoder_close(encoder);
    x265_picture_free(picture);
    x265_param_free(param);
    x265_cleanup();
    return after - before;
  }();
  return bytes;
}

// The host with every phone paired, measured fresh once it has idled.
struct Stage {
  bench::LiveHostStage live{kWidth, kHeight};
  std::vector<std::filesystem::path> identities;
  double unpairedBytes = 0;
  double freshBytes = 0;
  std::string failure = live.failure;

  Stage() {
    if (!failure.empty()) return;
    // Pairing makes a pipeline, which prepares an encoder ahead: measured before any of that.
    std::this_thread::sleep_for(1s);
    unpairedBytes = statusBytes(live.host->pid(), "VmRSS");
    for (int i = 0; i < kMostViewers && failure.empty(); ++i) {
      identities.push_back(live.dir.path() / ("identity-" + std::to_string(i)));
      if (!live.pair(identities.back(), "Bench Phone " + std::to_string(i))) failure = live.failure;
    }
    if (!failure.empty()) return;
    // Past the linger of the encoder prepared for the last phone that paired.
    std::this_thread::sleep_for(6s);
    freshBytes = statusBytes(live.host->pid(), "VmRSS");
    if (freshBytes <= 0) failure = "the host's resident memory cannot be read";
  }
};

Stage& stage() {
  static Stage instance;
  return instance;
}

// A white box crossing a grey screen, 60 steps a second, for as long as it lives.
class MovingBox {
 public:
  explicit MovingBox(testing::X11Painter& painter) : painter_(painter), thread_([this] { run(); }) {}
  ~MovingBox() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    constexpr int kSide = 200;
    constexpr int kStep = 12;
    painter_.fill(0, 0, kWidth, kHeight, 0x808080);
    for (int x = 0; !stop_; x = (x + kStep) % (kWidth - kSide)) {
      painter_.fill(x, (kHeight - kSide) / 2, kSide, kSide, 0xffffff);
      std::this_thread::sleep_for(16ms);
      painter_.fill(x, (kHeight - kSide) / 2, kSide, kSide, 0x808080);
    }
  }

  testing::X11Painter& painter_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_HostMemoryAfterViewers(benchmark::State& state) {
  const double x265Bytes = bareEncoderBytes();
  Stage& s = stage();
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  const auto viewers = static_cast<int>(state.range(0));
  const pid_t host = s.live.host->pid();
  double peak = 0;
  double settled = 0;
  double settledLater = 0;
  const auto sampleFor = [&](auto span) {
    const auto until = std::chrono::steady_clock::now() + span;
    do {
      peak = std::max(peak, statusBytes(host, "VmRSS"));
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
  };
  for (auto _ : state) {
    peak = statusBytes(host, "VmRSS");
    {
      MovingBox box(*s.live.painter);
      std::vector<std::filesystem::path> streams;
      std::vector<std::unique_ptr<testing::ClientProgram>> phones;
      for (int i = 0; i < viewers; ++i) {
        const std::string run = std::to_string(viewers) + "-" + std::to_string(i);
        streams.push_back(s.live.dir.path() / ("view-" + run + ".hevc"));
        phones.push_back(std::make_unique<testing::ClientProgram>(
            s.live.dir.path() / ("view-" + run + ".out"),
            std::vector<std::string>{"127.0.0.1", std::to_string(*s.live.port), "--identity", s.identities[i].string(),
                                     "--name", "Bench Phone " + std::to_string(i), "--video", streams.back().string(),
                                     "--seconds", "120"}));
      }
      // Every viewer has pictures before the viewing is timed.
      for (int i = 0; i < viewers; ++i) {
        const bool flowing = phones[i]->until([&] {
          std::error_code error;
          return std::filesystem::file_size(streams[i], error) > 0 && !error;
        });
        if (!flowing) {
          state.SkipWithError(("no picture reached viewer " + std::to_string(i) + ": " + phones[i]->out()).c_str());
          return;
        }
      }
      sampleFor(kViewing);
      if (const char* path = std::getenv("TAVREL_MEMORY_BENCH_SMAPS"); path && *path) {
        std::ofstream(std::string(path) + "-viewing") << testing::readFile("/proc/" + std::to_string(host) + "/smaps");
      }
      for (auto& phone : phones) phone->stop();
      for (auto& phone : phones) phone->exitCode();
    }
    sampleFor(kSettling);
    settled = statusBytes(host, "VmRSS");
    if (const char* path = std::getenv("TAVREL_MEMORY_BENCH_SMAPS"); path && *path) {
      std::ofstream(path) << testing::readFile("/proc/" + std::to_string(host) + "/smaps");
    }
    std::this_thread::sleep_for(kSettlingLater - kSettling);
    settledLater = statusBytes(host, "VmRSS");
  }
  state.counters["unpaired_MiB"] = s.unpairedBytes / kMiB;
  state.counters["fresh_MiB"] = s.freshBytes / kMiB;
  state.counters["peak_MiB"] = peak / kMiB;
  state.counters["settled_MiB"] = settled / kMiB;
  state.counters["settled_over_fresh_MiB"] = (settled - s.freshBytes) / kMiB;
  state.counters["settled_over_unpaired_MiB"] = (settled - s.unpairedBytes) / kMiB;
  state.counters["settled_later_over_unpaired_MiB"] = (settledLater - s.unpairedBytes) / kMiB;
  state.counters["goal_over_fresh_MiB"] = kGoalMiB;
  state.counters["x265_MiB"] = x265Bytes / kMiB;
  state.counters["viewer_over_x265_MiB"] = ((peak - s.freshBytes) / viewers - x265Bytes) / kMiB;
  state.counters["goal_viewer_over_x265_MiB"] = kViewerGoalMiB;
}
BENCHMARK(BM_HostMemoryAfterViewers)
    ->Arg(1)
    ->Arg(kMostViewers)
    ->ArgName("viewers")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tavrel
