// The whole glass-to-client road at 1920 x 1080 on loopback: the host program hosting its own
// Xvfb, the reference client program paired with it, viewing the whole display and decoding
// every picture. Measured from outside, as a person would see it:
//   - latency: the screen changes colour; the time until the client has decoded a picture
//     showing the new colour (p50 and p99 over 30 changes; goal p50 under 30 ms);
//   - frame rate: pictures decoded per second while every frame of the screen changes (goal
//     60 on 4 cores), and the host's CPU time per delivered picture;
//   - the first changes after a viewer attaches: a new viewer's first three whole-screen
//     changes, each change-to-decoded-picture (goal 40 ms each), beside the p50 of the changes
//     that follow in the same run;
//   - frames shed at the periodic key frame: a new viewer watches whole-screen changes at a
//     pace this machine keeps up with (kStreamFps) for longer than the encoder's 10 s key-frame
//     interval; a change whose colour never reached the client is shed. Counted for the
//     changes painted from 9.5 s to 11.5 s after the viewer's first picture (goal 0) and, per
//     2 s, for the others;
//   - host CPU per painted frame for a 200 x 200 box moving one step a frame against a
//     whole-screen change a frame, at the same pace (goal 0.25), in two scenes: on a flat grey
//     screen against a flat colour filling it (`box_over_whole`, the cheapest whole-screen
//     change there is), and on a desktop of text against that text scrolling
//     (`box_over_scroll`, the change a person makes most often); and both less what the
//     threads that keep the cores awake after stillness spent (`..._less_awake`).
// Host CPU is the host process's user and system time from /proc.
// The latency is measured on GNOME on Wayland as well (`...GnomeWayland`): the host on a
// headless mutter of its own with one 1920 x 1080 monitor, which a fullscreen GTK window
// covers; the window changes colour on command. That figure takes in more than the X11 one,
// where the X server has the new colour once the fill request returns: the window's repaint
// (the command read from its pipe, GTK's frame drawn in software and committed) and the
// compositor's frame (the commit waits for the monitor's next 60 Hz frame, which mutter
// composites without a GPU and copies into the screen cast's memory buffer) before the host's
// capture sees anything. The window's share, from the command until the window said it had
// drawn the frame, is reported beside it (`app_p50_ms`, `app_p99_ms`).
// Both programs are the ones built beside this benchmark: build it in a release tree.
// TAVREL_LIVE_HOST_CPUS (a taskset list such as "0-3") pins the host program to those cores,
// to judge the frame-rate goal on 4 cores while the client and the X server run beside it.
// TAVREL_LIVE_HOST_LOG=PATH keeps the host's log there when the benchmark ends (the GNOME
// host's at PATH-gnome-wayland).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_live_host.h"
#include "bench/bench_text_desktop.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using bench::pictures;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kChanges = 30;
constexpr double kLatencyGoalMs = 30;
constexpr double kFrameRateGoal = 60;
constexpr double kChangingSeconds = 5;
constexpr int kFirstChanges = 3;
constexpr int kLaterChanges = 12;
constexpr double kFirstChangeGoalMs = 40;
// Whole-screen changes a second that this machine's host keeps up with at 1080p on 4 cores
// (it encodes some 16-25 such pictures a second), so that what is shed at the periodic key frame
// is the key frame's doing.
constexpr double kStreamFps = 12;
// The encoder's own periodic key frame comes 10 s of stream after a viewer's first.
constexpr double kPeriodicWindowFrom = 9.5;
constexpr double kPeriodicWindowTo = 11.5;
constexpr double kSteadyFrom = 2;
constexpr double kStreamSeconds = 13.5;
constexpr double kSheddingGoal = 0;
constexpr int kBoxSide = 200;
constexpr int kBoxStep = 8;
constexpr double kBoxOverWholeGoal = 0.25;
// The text scrolls by this much a frame: some 290 pixels a second at kStreamFps, a brisk
// scroll with the wheel.
constexpr int kScrollStep = 24;

double monotonicNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Close enough after HEVC's chroma subsampling and quantisation.
using testing::coloursNear;

// Distinct whole-screen colours, each far enough from the next to tell apart after coding;
// the same colour comes back only after 125 changes.
std::uint32_t streamColour(int change) {
  constexpr std::uint32_t levels[] = {0x00, 0x40, 0x80, 0xc0, 0xff};
  const int k = change % 125;
  return levels[k % 5] << 16 | levels[(k / 5) % 5] << 8 | levels[k / 25];
}

double percentile(std::vector<double> values, double fraction) {
  std::ranges::sort(values);
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The host on its desktop and a paired client viewing it, made once for all measurements.
struct Road {
  bench::LiveHostStage stage;
  testing::X11Painter* painter = stage.painter.get();
  testing::WaylandPaintApp* app = stage.app ? &*stage.app : nullptr;
  testing::HostProgram* host = stage.host ? &*stage.host : nullptr;
  std::optional<testing::ClientProgram> phone;
  // The decode time of the viewer's first picture.
  double attachedAt = 0;
  std::string failure = stage.failure;

  // On Xvfb.
  Road() : stage(kWidth, kHeight, bench::hostOptionsFromEnvironment()) { begin(); }
  // On GNOME on Wayland.
  explicit Road(bench::GnomeWayland desktop)
      : stage(desktop, kWidth, kHeight, bench::hostOptionsFromEnvironment()), logSuffix_("-gnome-wayland") {
    begin();
  }
  ~Road() {
    const char* keep = std::getenv("TAVREL_LIVE_HOST_LOG");
    if (host == nullptr || keep == nullptr || *keep == '\0') return;
    std::ofstream(keep + logSuffix_) << host->log();
  }

  // A new viewer in place of the one watching (which leaves first); false, with `failure`
  // set, when no picture reached it.
  bool attach() {
    const auto first = stage.view(phone, identity(), "Bench Phone");
    if (!first) {
      failure = stage.failure;
      return false;
    }
    attachedAt = *first;
    return true;
  }

  std::filesystem::path identity() const { return stage.dir.path() / "identity"; }

 private:
  void begin() {
    if (!failure.empty()) return;
    if (!stage.pair(identity(), "Bench Phone")) {
      failure = stage.failure;
      return;
    }
    attach();
  }

  std::string logSuffix_;
};

Road& road() {
  static Road instance;
  return instance;
}

using bench::shownAt;

// Paints the whole screen `colour` and waits for the client to decode it: the time taken in
// seconds, or none when it never came. With `stages`, the road's stages of that picture are
// added to it, when the host's and the client's lines tell them.
std::optional<double> changeToPicture(Road& r, std::uint32_t colour, std::vector<bench::RoadStages>* stages = nullptr) {
  const std::size_t seen = pictures(r.phone->out()).size();
  const double paintedAt = monotonicNow();
  r.painter->fill(0, 0, kWidth, kHeight, colour);
  const auto at = shownAt(*r.phone, seen, colour, paintedAt);
  if (!at) return std::nullopt;
  if (stages) {
    for (const auto& shown : bench::shownPictures(r.phone->out())) {
      if (shown.decodedAt != *at) continue;
      // The frame's host lines are written before it leaves.
      if (auto found = bench::FrameTimesLog(r.host->log()).stagesOf(shown, paintedAt)) stages->push_back(*found);
      break;
    }
  }
  return *at - paintedAt;
}

// The pace of a stream: sleeps until the `frame`th frame time after `start`.
void waitForFrame(double start, int frame) {
  const double due = start + frame / kStreamFps;
  const double now = monotonicNow();
  if (due > now) std::this_thread::sleep_for(std::chrono::duration<double>(due - now));
}

void BM_GlassToClientLatency1080p(benchmark::State& state) {
  Road& r = road();
  if (!r.failure.empty()) {
    state.SkipWithError(r.failure.c_str());
    return;
  }
  const std::uint32_t colours[] = {0x0000ff, 0x00ff00, 0xff0000};
  std::vector<double> latencies;
  std::vector<bench::RoadStages> stages;
  for (auto _ : state) {
    const auto took = changeToPicture(r, colours[latencies.size() % 3], &stages);
    if (!took) {
      state.SkipWithError("a colour change never reached the client");
      return;
    }
    latencies.push_back(*took * 1000.0);
    state.SetIterationTime(*took);
    // Lets the road settle, so each change starts from an idle screen.
    std::this_thread::sleep_for(150ms);
  }
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["goal_p50_ms"] = kLatencyGoalMs;
  bench::reportStages(state, stages, "glass to client, X11");
}
BENCHMARK(BM_GlassToClientLatency1080p)
    ->Iterations(kChanges)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One colour change on GNOME on Wayland, in seconds from the command to the window: until the
// client decoded it, and until the window said it had drawn it.
struct Repaint {
  double toPicture = 0;
  double toPainted = 0;
  std::optional<bench::RoadStages> stages;
};

// Tells the window to turn `colour` and waits for the client to decode it; none when it never
// came.
std::optional<Repaint> repaintToPicture(Road& r, std::uint32_t colour) {
  char hex[7];
  std::snprintf(hex, sizeof hex, "%06x", colour);
  const std::string painted = std::string("painted ") + hex;
  const std::size_t said = r.app->lines().size();
  const std::size_t seen = pictures(r.phone->out()).size();
  const double commandAt = monotonicNow();
  if (!r.app->send(std::string("colour ") + hex)) return std::nullopt;
  // The window's line wakes the client's wait as well (their files share a folder), so it is
  // timed as it comes, while the picture is waited for.
  std::optional<double> paintedAt;
  const auto notePainted = [&] {
    if (paintedAt) return;
    const auto lines = r.app->lines();
    if (std::find(lines.begin() + static_cast<std::ptrdiff_t>(std::min(said, lines.size())), lines.end(), painted) !=
        lines.end()) {
      paintedAt = monotonicNow();
    }
  };
  const auto at = r.phone->until([&] {
    notePainted();
    return bench::pictureShowing(r.phone->out(), seen, colour, commandAt);
  }, 5s);
  if (!at) return std::nullopt;
  if (!paintedAt && r.app->awaitLine(painted, said, 5.0)) paintedAt = monotonicNow();
  if (!paintedAt) return std::nullopt;
  Repaint repaint{*at - commandAt, *paintedAt - commandAt, std::nullopt};
  for (const auto& shown : bench::shownPictures(r.phone->out())) {
    if (shown.decodedAt == *at) repaint.stages = bench::FrameTimesLog(r.host->log()).stagesOf(shown, commandAt);
  }
  return repaint;
}

// The latency above, on GNOME on Wayland (the opening comment tells what more it takes in).
void BM_GlassToClientLatency1080pGnomeWayland(benchmark::State& state) {
  // A road of its own, ended with the benchmark so that its compositor idles beside no other.
  Road r{bench::GnomeWayland{}};
  if (!r.failure.empty()) {
    state.SkipWithError(r.failure.c_str());
    return;
  }
  const std::uint32_t colours[] = {0x0000ff, 0x00ff00, 0xff0000};
  std::vector<double> latencies;
  std::vector<double> repaints;
  std::vector<bench::RoadStages> stages;
  for (auto _ : state) {
    const auto took = repaintToPicture(r, colours[latencies.size() % 3]);
    if (!took) {
      state.SkipWithError(("a colour change never reached the client: " + r.app->errors()).c_str());
      return;
    }
    latencies.push_back(took->toPicture * 1000.0);
    repaints.push_back(took->toPainted * 1000.0);
    if (took->stages) stages.push_back(*took->stages);
    state.SetIterationTime(took->toPicture);
    std::this_thread::sleep_for(150ms);
  }
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["app_p50_ms"] = percentile(repaints, 0.5);
  state.counters["app_p99_ms"] = percentile(repaints, 0.99);
  state.counters["goal_p50_ms"] = kLatencyGoalMs;
  // Its capture stage runs from the command to the window, so it takes in the window's repaint.
  bench::reportStages(state, stages, "glass to client, GNOME on Wayland");
}
BENCHMARK(BM_GlassToClientLatency1080pGnomeWayland)
    ->Iterations(kChanges)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_FrameRateWhileEveryFrameChanges1080p(benchmark::State& state) {
  Road& r = road();
  if (!r.failure.empty()) {
    state.SkipWithError(r.failure.c_str());
    return;
  }
  for (auto _ : state) {
    const double cpuBefore = r.host->cpuSeconds();
    const double start = monotonicNow();
    // A moving band over a colour that changes each time.
    for (int frame = 0; monotonicNow() - start < kChangingSeconds; ++frame) {
      r.painter->fill(0, 0, kWidth, kHeight, static_cast<std::uint32_t>(frame * 0x010203) & 0xffffff);
      r.painter->fill((frame * 16) % kWidth, 0, 64, kHeight, 0xffffff);
    }
    const double end = monotonicNow();
    const double cpu = r.host->cpuSeconds() - cpuBefore;
    // The pictures decoded over as long as the screen changed, from the first one decoded
    // after the changes began: a window that ends when the painting ends would leave out the
    // last changes still on the road (the road's latency's worth of frames), though they are
    // delivered. The picture after the window is waited for, so that the count is complete.
    const auto decodedSince = [&](double from) {
      const auto all = pictures(r.phone->out());
      return std::ranges::count_if(all, [&](const auto& picture) { return picture.first >= from; });
    };
    const auto firstDecodedSince = [&](double from) {
      std::optional<double> first;
      for (const auto& picture : pictures(r.phone->out())) {
        if (picture.first >= from && (!first || picture.first < *first)) first = picture.first;
      }
      return first;
    };
    const double shift = firstDecodedSince(start).value_or(end) - start;
    r.phone->until([&] { return decodedSince(end + shift) > 0; }, 2s);
    const auto delivered = static_cast<double>(decodedSince(start + shift) - decodedSince(end + shift));
    const double elapsed = end - start;
    state.counters["first_picture_ms"] = shift * 1000.0;
    state.counters["fps"] = delivered / elapsed;
    state.counters["goal_fps"] = kFrameRateGoal;
    state.counters["host_cpu_ms_per_frame"] = delivered > 0 ? cpu * 1000.0 / delivered : 0.0;
    state.counters["host_cpu_percent"] = cpu / elapsed * 100.0;
    // From the capture's taking each picture on; which painting it showed is not known.
    const bench::FrameTimesLog times(r.host->log());
    std::vector<bench::RoadStages> stages;
    for (const auto& shown : bench::shownPictures(r.phone->out())) {
      if (shown.decodedAt < start + shift || shown.decodedAt >= end + shift) continue;
      if (auto found = times.stagesOf(shown)) stages.push_back(*found);
    }
    bench::reportStages(state, stages, "every frame changing, X11");
  }
}
BENCHMARK(BM_FrameRateWhileEveryFrameChanges1080p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A new viewer's first whole-screen changes, each from an idle screen, beside the later ones.
void BM_FirstChangesAfterAttach1080p(benchmark::State& state) {
  Road& r = road();
  if (!r.failure.empty() || !r.attach()) {
    state.SkipWithError(r.failure.c_str());
    return;
  }
  for (auto _ : state) {
    std::vector<double> latencies;
    for (int change = 0; change < kFirstChanges + kLaterChanges; ++change) {
      std::this_thread::sleep_for(150ms);
      const auto took = changeToPicture(r, streamColour(change * 31 + 1));
      if (!took) {
        state.SkipWithError("a colour change never reached the client");
        return;
      }
      latencies.push_back(*took * 1000.0);
    }
    for (int i = 0; i < kFirstChanges; ++i) {
      state.counters["first_change_" + std::to_string(i + 1) + "_ms"] = latencies[i];
    }
    state.counters["later_p50_ms"] = percentile({latencies.begin() + kFirstChanges, latencies.end()}, 0.5);
    state.counters["goal_first_change_ms"] = kFirstChangeGoalMs;
  }
}
BENCHMARK(BM_FirstChangesAfterAttach1080p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A new viewer watching a stream of whole-screen changes past the encoder's periodic key frame.
void BM_ShedAroundThePeriodicKeyFrame1080p(benchmark::State& state) {
  Road& r = road();
  if (!r.failure.empty() || !r.attach()) {
    state.SkipWithError(r.failure.c_str());
    return;
  }
  for (auto _ : state) {
    std::vector<double> paintedAt;
    const double start = monotonicNow();
    for (int frame = 0; monotonicNow() < r.attachedAt + kStreamSeconds; ++frame) {
      waitForFrame(start, frame);
      paintedAt.push_back(monotonicNow());
      r.painter->fill(0, 0, kWidth, kHeight, streamColour(frame));
    }
    const double last = paintedAt.back();
    const auto lastColour = streamColour(static_cast<int>(paintedAt.size()) - 1);
    r.phone->until([&] {
      const auto all = pictures(r.phone->out());
      return !all.empty() && all.back().first >= last && coloursNear(all.back().second, lastColour);
    }, 2s);
    // A change is shed when no picture of its colour was decoded within a second of it (its
    // colour comes back only 10 s later).
    const auto all = pictures(r.phone->out());
    int periodicShed = 0, periodicChanges = 0, steadyShed = 0, steadyChanges = 0;
    double steadySeconds = 0;
    std::size_t from = 0;
    for (std::size_t frame = 0; frame < paintedAt.size(); ++frame) {
      const double at = paintedAt[frame];
      while (from < all.size() && all[from].first < at) ++from;
      bool shown = false;
      for (std::size_t i = from; i < all.size() && all[i].first < at + 1.0 && !shown; ++i) {
        shown = coloursNear(all[i].second, streamColour(static_cast<int>(frame)));
      }
      const double since = at - r.attachedAt;
      if (since >= kPeriodicWindowFrom && since < kPeriodicWindowTo) {
        ++periodicChanges;
        periodicShed += shown ? 0 : 1;
      } else if (since >= kSteadyFrom) {
        ++steadyChanges;
        steadyShed += shown ? 0 : 1;
      }
    }
    steadySeconds = steadyChanges / kStreamFps;
    const double window = kPeriodicWindowTo - kPeriodicWindowFrom;
    state.counters["stream_fps"] = kStreamFps;
    state.counters["periodic_changes"] = periodicChanges;
    state.counters["periodic_shed"] = periodicShed;
    state.counters["steady_shed_per_window"] = steadySeconds > 0 ? steadyShed * window / steadySeconds : 0.0;
    state.counters["goal_periodic_shed"] = kSheddingGoal;
  }
}
BENCHMARK(BM_ShedAroundThePeriodicKeyFrame1080p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Per painted frame of a stream: the host's CPU seconds, of which its threads that keep the
// cores awake spent `awake` (idle priority, spinning while an encode that follows stillness
// runs), and the pictures decoded.
struct StreamCost {
  double cpu = 0;
  double awake = 0;
  double decoded = 0;
};

// The host's CPU while `paint` draws each frame of a kChangingSeconds stream at kStreamFps,
// until the pictures of the last frame were decoded; and the pictures decoded.
template <class Paint>
StreamCost hostCpuWhile(Road& r, Paint paint) {
  const double cpuBefore = r.host->cpuSeconds();
  const double awakeBefore = r.host->cpuSecondsOfThreads("tavrel-wakeful");
  const double start = monotonicNow();
  int frames = 0;
  for (; monotonicNow() - start < kChangingSeconds; ++frames) {
    waitForFrame(start, frames);
    paint(frames);
  }
  // Lets the last frames through the road; the same allowance for every stream.
  std::this_thread::sleep_for(300ms);
  const double cpu = r.host->cpuSeconds() - cpuBefore;
  const double awake = r.host->cpuSecondsOfThreads("tavrel-wakeful") - awakeBefore;
  const auto all = pictures(r.phone->out());
  const auto decoded = std::ranges::count_if(all, [&](const auto& picture) { return picture.first >= start; });
  return {cpu / frames, awake / frames, static_cast<double>(decoded) / frames};
}

void BM_BoxAgainstWholeScreenCpu1080p(benchmark::State& state) {
  Road& r = road();
  if (!r.failure.empty()) {
    state.SkipWithError(r.failure.c_str());
    return;
  }
  for (auto _ : state) {
    const StreamCost whole =
        hostCpuWhile(r, [&](int frame) { r.painter->fill(0, 0, kWidth, kHeight, streamColour(frame)); });
    r.painter->fill(0, 0, kWidth, kHeight, 0x808080);
    std::this_thread::sleep_for(300ms);
    const int y = (kHeight - kBoxSide) / 2;
    const StreamCost box = hostCpuWhile(r, [&](int frame) {
      // One step right a frame, moved in one request as a dragged window is (two paints would
      // let the capture see a half-drawn step): the box and the grey strip left of it are
      // copied one step on. Only the first frame and a wrap paint it afresh.
      const int x = 2 * kBoxStep + (frame * kBoxStep) % (kWidth - kBoxSide - 3 * kBoxStep);
      if (frame == 0 || x == 2 * kBoxStep) {
        r.painter->fill(0, y, kWidth, kBoxSide, 0x808080);
        r.painter->fill(x, y, kBoxSide, kBoxSide, 0xffffff);
      } else {
        r.painter->copy(x - 2 * kBoxStep, y, kBoxSide + kBoxStep, kBoxSide, x - kBoxStep, y);
      }
    });

    // The same box on a desktop of text, which the text fills in behind it as it moves: the
    // uncovered strip and the box at its new place in one request.
    const std::vector<std::uint32_t> screen = bench::textDesktop(kWidth, kHeight);
    r.painter->put(screen.data(), 0, 0, kWidth, kHeight);
    std::this_thread::sleep_for(300ms);
    std::vector<std::uint32_t> step(static_cast<std::size_t>(kBoxSide + kBoxStep) * kBoxSide);
    const StreamCost boxOnPage = hostCpuWhile(r, [&](int frame) {
      const int x = kBoxStep + (frame * kBoxStep) % (kWidth - kBoxSide - 2 * kBoxStep);
      const int from = x - kBoxStep;
      const int width = kBoxSide + kBoxStep;
      // A wrap takes the box off the right end first.
      if (frame > 0 && x == kBoxStep) r.painter->put(screen.data(), 0, 0, kWidth, kHeight);
      for (int row = 0; row < kBoxSide; ++row) {
        for (int column = 0; column < width; ++column) {
          step[static_cast<std::size_t>(row * width + column)] =
              from + column >= x ? 0xffffff : bench::textDesktopPixel(from + column, y + row, 0);
        }
      }
      r.painter->put(step.data(), from, y, width, kBoxSide);
    });
    // The text scrolling under the wheel as a window scrolls on X: what stays in view copied
    // up, then the strip that comes into view drawn.
    r.painter->put(screen.data(), 0, 0, kWidth, kHeight);
    std::this_thread::sleep_for(300ms);
    std::vector<std::uint32_t> strip(static_cast<std::size_t>(kWidth) * kScrollStep);
    const StreamCost scroll = hostCpuWhile(r, [&](int frame) {
      const int top = kHeight - kScrollStep;
      r.painter->copy(0, bench::kTextDesktopBar + kScrollStep, kWidth, top - bench::kTextDesktopBar, 0,
                      bench::kTextDesktopBar);
      for (int row = 0; row < kScrollStep; ++row) {
        for (int x = 0; x < kWidth; ++x) {
          strip[static_cast<std::size_t>(row) * kWidth + x] =
              bench::textDesktopPixel(x, top + row, (frame + 1) * kScrollStep);
        }
      }
      r.painter->put(strip.data(), 0, top, kWidth, kScrollStep);
    });

    state.counters["stream_fps"] = kStreamFps;
    state.counters["whole_cpu_ms_per_frame"] = whole.cpu * 1000.0;
    state.counters["box_cpu_ms_per_frame"] = box.cpu * 1000.0;
    state.counters["whole_pictures_per_frame"] = whole.decoded;
    state.counters["box_pictures_per_frame"] = box.decoded;
    state.counters["box_over_whole"] = whole.cpu > 0 ? box.cpu / whole.cpu : 0.0;
    state.counters["scroll_cpu_ms_per_frame"] = scroll.cpu * 1000.0;
    state.counters["box_on_page_cpu_ms_per_frame"] = boxOnPage.cpu * 1000.0;
    state.counters["scroll_pictures_per_frame"] = scroll.decoded;
    state.counters["box_on_page_pictures_per_frame"] = boxOnPage.decoded;
    state.counters["box_over_scroll"] = scroll.cpu > 0 ? boxOnPage.cpu / scroll.cpu : 0.0;
    // The same less the spinning that keeps the cores awake, which a frame after stillness
    // pays for its latency: what the work itself costs.
    state.counters["box_awake_ms_per_frame"] = box.awake * 1000.0;
    state.counters["whole_awake_ms_per_frame"] = whole.awake * 1000.0;
    state.counters["box_on_page_awake_ms_per_frame"] = boxOnPage.awake * 1000.0;
    state.counters["scroll_awake_ms_per_frame"] = scroll.awake * 1000.0;
    const auto less = [](const StreamCost& cost) { return cost.cpu - cost.awake; };
    state.counters["box_over_whole_less_awake"] = less(whole) > 0 ? less(box) / less(whole) : 0.0;
    state.counters["box_over_scroll_less_awake"] = less(scroll) > 0 ? less(boxOnPage) / less(scroll) : 0.0;
    state.counters["goal_box_over_whole"] = kBoxOverWholeGoal;
  }
}
BENCHMARK(BM_BoxAgainstWholeScreenCpu1080p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tavrel
