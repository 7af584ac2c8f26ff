// Displays the host makes on an X server that can grow (Xorg with the dummy driver):
//   - making and ending a display of a phone's shape until the display registry lists it as a
//     screen, through the host's backend, beside the bare RandR requests that do the same (grow
//     the frame buffer, set a monitor, list the monitors; delete it and shrink back);
//   - Fill the Screen from outside, as the phone sees it: the host program and the reference
//     client, from the client's `fitScreenRequest` to its first decoded picture of the new shape
//     (p50, goal under 250 ms), beside the bare RandR change with one frame of the new monitor
//     read back;
//     Beside it the host's own part from its log: the display made and the capture moved on,
//     and the first picture's road by stage (from the request to its capture, reading and
//     converting it, encoding, sending, receiving, decoding; TAVREL_FRAME_TIMES=1).
//   - an added display, from the client's `addDisplay` to its `displayAnswer` (the display made,
//     listed and answered), beside the bare change without the frame; and, with the phone
//     viewing the display it adds, to its first picture of the display's size, beside the bare
//     change with one frame read back.
// The ratios are the host's cost over the bare server's.
// TAVREL_VIRTUAL_DISPLAY_LOG=PATH keeps the host's log there when the benchmarks end;
// TAVREL_BENCH_HOST_PROGRAM=PATH runs another build of the host program (an older head's, to
// measure it side by side with this one).

// First: Xlib's macros (None, Bool, ...) would break the test framework these helpers include.
#include "bench/bench_live_host.h"
#include "tests/e2e/program_runs.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/display/linux/randr_display_registry.h"
#include "platform/display/linux/randr_virtual_displays.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xorg_dummy_server.h"

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;

tavrel::testing::XorgDummyServer* server() {
  static std::optional<tavrel::testing::XorgDummyServer> instance = tavrel::testing::XorgDummyServer::start();
  return instance ? &*instance : nullptr;
}

double backendOnce(RandrVirtualDisplays& displays, RandrDisplayRegistry& registry, int x) {
  const auto start = Clock::now();
  const auto id = displays.create({"Tavrel Bench", 1, {1180, 2556}, {3324, 3324}}, x, 0);
  if (!id) return -1;
  bool listed = false;
  while (!listed) {
    for (const auto& s : registry.screens()) listed = listed || s.id == *id;
  }
  displays.terminate(*id);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// With `readFrame`, one frame of the new monitor is read back before it goes (what a capture of
// it costs at the least), and the time is taken there.
double bareOnce(Display* display, int ownWidth, int ownHeight, bool readFrame = false) {
  const auto start = Clock::now();
  const Window root = DefaultRootWindow(display);
  const Atom name = XInternAtom(display, "Tavrel Bare", False);
  XRRSetScreenSize(display, root, ownWidth + 1180, std::max(ownHeight, 2556), 100, 100);
  XRRMonitorInfo* monitor = XRRAllocateMonitor(display, 0);
  monitor->name = name;
  monitor->x = ownWidth;
  monitor->width = 1180;
  monitor->height = 2556;
  XRRSetMonitor(display, root, monitor);
  XRRFreeMonitors(monitor);
  int count = 0;
  XRRFreeMonitors(XRRGetMonitors(display, root, False, &count));
  std::optional<Clock::time_point> read;
  if (readFrame) {
    if (XImage* frame = XGetImage(display, root, ownWidth, 0, 1180, 2556, AllPlanes, ZPixmap)) XDestroyImage(frame);
    read = Clock::now();
  }
  XRRDeleteMonitor(display, root, name);
  XRRSetScreenSize(display, root, ownWidth, ownHeight, 100, 100);
  XSync(display, False);
  return std::chrono::duration<double>(read.value_or(Clock::now()) - start).count();
}

void BM_DisplayMadeAndEnded(benchmark::State& state) {
  auto* x = server();
  if (!x) {
    state.SkipWithError("Xorg with the dummy driver is not available");
    return;
  }
  auto registry = RandrDisplayRegistry::open(x->displayName().c_str());
  auto displays = RandrVirtualDisplays::open(x->displayName().c_str());
  Display* bare = XOpenDisplay(x->displayName().c_str());
  if (!registry || !displays || !bare) {
    state.SkipWithError("the server cannot be reached");
    return;
  }
  const auto own = registry->bounds(registry->mainDisplayID()).value_or(DisplayRect{});
  double backend = 0;
  double plain = 0;
  for (auto _ : state) {
    backend += backendOnce(*displays, *registry, static_cast<int>(own.width));
    plain += bareOnce(bare, static_cast<int>(own.width), static_cast<int>(own.height));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["backend_ms"] = backend / n * 1000;
  state.counters["bare_ms"] = plain / n * 1000;
  state.counters["ratio"] = plain > 0 ? backend / plain : 0;
  XCloseDisplay(bare);
}
BENCHMARK(BM_DisplayMadeAndEnded)->Iterations(50)->Unit(benchmark::kMillisecond);

namespace program = tavrel::testing;

constexpr double kFitGoalMs = 250;
constexpr int kRounds = 10;

double monotonicSeconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The bare change (with one frame read when `readFrame`), `rounds` times; in milliseconds. Run
// before the host program starts, so that it does not see these monitors come and go.
std::vector<double> bareRounds(const program::XorgDummyServer& x, int rounds, bool readFrame) {
  std::vector<double> times;
  auto registry = RandrDisplayRegistry::open(x.displayName().c_str());
  Display* bare = XOpenDisplay(x.displayName().c_str());
  if (registry && bare) {
    const auto own = registry->bounds(registry->mainDisplayID()).value_or(DisplayRect{});
    for (int i = 0; i < rounds; ++i) {
      times.push_back(bareOnce(bare, static_cast<int>(own.width), static_cast<int>(own.height), readFrame) * 1000);
    }
  }
  if (bare) XCloseDisplay(bare);
  return times;
}

// The host program on the dummy server, paired with one phone, for the benchmarks that drive it
// with the reference client.
struct HostOnServer {
  program::TempDir dir;
  std::filesystem::path identity = dir.path() / "identity";
  std::optional<program::HostProgram> host;
  std::optional<std::uint16_t> port;
  std::string failure;

  ~HostOnServer() {
    const char* keep = std::getenv("TAVREL_VIRTUAL_DISPLAY_LOG");
    if (host && keep && *keep) std::ofstream(keep) << host->log();
  }

  explicit HostOnServer(const program::XorgDummyServer& x) {
    // Its frames' times go to its log (kept with TAVREL_VIRTUAL_DISPLAY_LOG).
    program::HostProgram::Options options{.display = x.displayName(), .environment = {"TAVREL_FRAME_TIMES=1"}};
    if (const char* other = std::getenv("TAVREL_BENCH_HOST_PROGRAM"); other && *other) options.program = other;
    host.emplace(dir.path() / "home", dir.path(), options);
    port = host->port();
    if (!port) {
      failure = "the host program did not listen";
      return;
    }
    program::pairNearby(*host, *port, identity, dir.path() / "pair.out");
    if (!host->logShows("pairing succeeded")) failure = "nearby pairing failed";
  }

  // A phone that views the display and plays `script` once the video flows.
  program::ClientProgram phone(const std::string& name, const std::string& script, int seconds) {
    const auto path = dir.path() / (name + ".script");
    std::FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(script.c_str(), file);
    std::fclose(file);
    return program::ClientProgram(dir.path() / (name + ".out"),
                                  {"127.0.0.1", std::to_string(*port), "--identity", identity.string(), "--name",
                                   "Bench Phone", "--displays", "--screen", "393x852", "--scale", "3",
                                   "--decode-check", "--input", path.string(), "--seconds", std::to_string(seconds)});
  }
};

HostOnServer* hostOnServer() {
  static std::optional<HostOnServer> instance;
  static bool tried = false;
  if (!std::exchange(tried, true)) {
    if (auto* x = server()) instance.emplace(*x);
  }
  return instance && instance->failure.empty() ? &*instance : nullptr;
}

// The bare figures, then the host on the server; none, and the benchmark skipped with the
// reason, when either cannot be had.
HostOnServer* prepare(benchmark::State& state, bool readFrame, std::vector<double>& bare) {
  auto* x = server();
  if (!x) {
    state.SkipWithError("Xorg with the dummy driver is not available");
    return nullptr;
  }
  bare = bareRounds(*x, 20, readFrame);
  auto* road = hostOnServer();
  if (!road) state.SkipWithError("the host program did not start and pair");
  return road;
}

// The times (monotonic seconds) of the client's lines that start with `lead`, and of its
// pictures with their sizes.
std::vector<double> timesOf(const std::string& out, const std::string& lead) {
  std::vector<double> times;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto t = line.find(" t=");
    if (line.starts_with(lead) && t != std::string::npos) times.push_back(std::strtod(line.c_str() + t + 3, nullptr));
  }
  return times;
}

std::vector<std::pair<std::string, double>> picturesOf(const std::string& out) {
  std::vector<std::pair<std::string, double>> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto t = line.find(" t=");
    if (!line.starts_with("picture ") || t == std::string::npos) continue;
    found.emplace_back(line.substr(8, line.find(' ', 8) - 8), std::strtod(line.c_str() + t + 3, nullptr));
  }
  return found;
}

// The client's picture decoded at `decodedAt`, whole (its frame's capture time and arrival).
std::optional<bench::ShownPicture> shownAt(const std::string& out, double decodedAt) {
  for (const auto& shown : bench::shownPictures(out)) {
    if (std::abs(shown.decodedAt - decodedAt) < 1e-6) return shown;
  }
  return std::nullopt;
}

// The numbers after `key` on the host's lines that hold `lead`, in order.
std::vector<double> loggedNumbers(const std::string& log, const std::string& lead, const std::string& key) {
  std::vector<double> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(lead) == std::string::npos) continue;
    if (const auto value = bench::numberAfter(line, key)) found.push_back(*value);
  }
  return found;
}

void BM_FitScreenToFirstFrame(benchmark::State& state) {
  std::vector<double> bare;
  auto* road = prepare(state, true, bare);
  if (!road) return;
  // Two phone shapes in turn (the host rounds each side up to even), each turned off again.
  const std::pair<const char*, const char*> shapes[] = {{"1179 2556", "1180x2556"}, {"1290 2796", "1290x2796"}};
  std::string script = "wait 1500\n";
  for (int i = 0; i < kRounds; ++i) {
    script += std::string("fit ") + shapes[i % 2].first + "\nwait 2500\nfit off\nwait 2500\n";
  }
  std::vector<double> latencies;
  std::vector<double> retargets;
  std::vector<bench::RoadStages> stages;
  int unseen = 0;
  for (auto _ : state) {
    auto phone = road->phone("fit", script, 10 + kRounds * 5);
    if (phone.exitCode(std::chrono::seconds(60 + kRounds * 5)) != std::optional<int>(0)) {
      state.SkipWithError("the client's run failed");
      return;
    }
    const std::string out = phone.out();
    // The host's own part, from its log: the display made and the capture moved onto it (the
    // rest of the road is the encoder's first picture of the new size, and the network).
    const std::string log = road->host->log();
    const std::string done = "capture retarget done (focus window) ";
    for (auto at = log.find(done); at != std::string::npos; at = log.find(done, at + 1)) {
      const auto total = log.find(" total=", at);
      if (total < log.find('\n', at)) retargets.push_back(std::strtod(log.c_str() + total + 7, nullptr));
    }
    const auto sent = timesOf(out, "sent fitScreenRequest");
    const auto pictures = picturesOf(out);
    const bench::FrameTimesLog frames(log);
    // The requests alternate on and off: the even ones make a display, whose picture counts
    // only when it came before the display was turned off again.
    for (std::size_t i = 0; i < sent.size(); i += 2) {
      const char* size = shapes[(i / 2) % 2].second;
      const double off = i + 1 < sent.size() ? sent[i + 1] : sent[i] + 10;
      bool seen = false;
      for (const auto& [shown, at] : pictures) {
        if (at >= sent[i] && at < off && shown == size) {
          latencies.push_back((at - sent[i]) * 1000);
          seen = true;
          // Its road: "capture" is from the request to the picture's capture.
          if (const auto whole = shownAt(out, at)) {
            if (const auto road = frames.stagesOf(*whole, sent[i])) stages.push_back(*road);
          }
          break;
        }
      }
      if (!seen) ++unseen;
    }
  }
  const double p50 = percentile(latencies, 0.5), bareP50 = percentile(bare, 0.5);
  state.counters["fits"] = static_cast<double>(latencies.size());
  state.counters["fits_without_picture"] = unseen;
  state.counters["first_ms"] = latencies.empty() ? 0 : latencies.front();
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["goal_p50_ms"] = kFitGoalMs;
  state.counters["bare_p50_ms"] = bareP50;
  state.counters["ratio"] = bareP50 > 0 ? p50 / bareP50 : 0;
  state.counters["host_retarget_p50_ms"] = percentile(retargets, 0.5);
  // The display made (the host's own time, from the request's arrival to its answer), then the
  // first picture of the new shape by stage; "capture" runs from the request to its capture.
  const auto made = loggedNumbers(road->host->log(), "TavrelMac:fitscreen request peer=", " enter=");
  state.counters["host_display_made_p50_ms"] = percentile(made, 0.5);
  std::fprintf(stderr, "Fill the Screen: display made (host) p50 %.1f ms, retarget done p50 %.1f ms\n",
               percentile(made, 0.5), percentile(retargets, 0.5));
  bench::reportStages(state, stages, "Fill the Screen, first picture of the new shape (capture = from the request)");
}
BENCHMARK(BM_FitScreenToFirstFrame)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The answer's time is taken here as its line is written: the client stamps only what it sends,
// and this process shares its monotonic clock.
void BM_AddDisplayToAnswer(benchmark::State& state) {
  std::vector<double> bare;
  auto* road = prepare(state, false, bare);
  if (!road) return;
  std::string script = "wait 1500\n";
  for (int i = 0; i < kRounds; ++i) {
    script += i % 2 ? "add-display 1 800 600 1\n" : "add-display 1 640 480 1\n";
    script += "wait 2000\nremove-display 1\nwait 2000\n";
  }
  std::vector<double> latencies;
  for (auto _ : state) {
    auto phone = road->phone("add", script, 10 + kRounds * 4);
    std::vector<double> answered;
    const auto count = [](const std::string& text, const std::string& what) {
      std::size_t n = 0;
      for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    for (std::size_t k = 1; k <= kRounds; ++k) {
      const auto answer = [&] { return count(phone.out(), "received displayAnswer") >= k; };
      if (!phone.until(answer, std::chrono::seconds(60))) break;
      answered.push_back(monotonicSeconds());
    }
    if (phone.exitCode(std::chrono::seconds(60 + kRounds * 4)) != std::optional<int>(0)) {
      state.SkipWithError("the client's run failed");
      return;
    }
    const auto sent = timesOf(phone.out(), "sent addDisplay");
    for (std::size_t i = 0; i < std::min(sent.size(), answered.size()); ++i) {
      latencies.push_back((answered[i] - sent[i]) * 1000);
    }
  }
  const double p50 = percentile(latencies, 0.5), bareP50 = percentile(bare, 0.5);
  state.counters["adds"] = static_cast<double>(latencies.size());
  state.counters["first_ms"] = latencies.empty() ? 0 : latencies.front();
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["bare_p50_ms"] = bareP50;
  state.counters["ratio"] = bareP50 > 0 ? p50 / bareP50 : 0;
}
BENCHMARK(BM_AddDisplayToAnswer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same road with the phone viewing the display it adds, to the first picture of its size.
void BM_AddDisplayToFirstFrame(benchmark::State& state) {
  std::vector<double> bare;
  auto* road = prepare(state, true, bare);
  if (!road) return;
  const char* sizes[] = {"640x480", "800x600"};
  std::string script = "wait 1500\n";
  for (int i = 0; i < kRounds; ++i) {
    script += i % 2 ? "add-display 1 800 600 1 use\n" : "add-display 1 640 480 1 use\n";
    script += "wait 2500\nremove-display 1\nwait 2500\n";
  }
  std::vector<double> latencies;
  int unseen = 0;
  for (auto _ : state) {
    auto phone = road->phone("add-view", script, 10 + kRounds * 5);
    if (phone.exitCode(std::chrono::seconds(60 + kRounds * 5)) != std::optional<int>(0)) {
      state.SkipWithError("the client's run failed");
      return;
    }
    const std::string out = phone.out();
    const auto added = timesOf(out, "sent addDisplay");
    const auto removed = timesOf(out, "sent removeDisplay");
    const auto pictures = picturesOf(out);
    for (std::size_t i = 0; i < added.size(); ++i) {
      const double until = i < removed.size() ? removed[i] : added[i] + 10;
      const auto shown = std::find_if(pictures.begin(), pictures.end(), [&](const auto& picture) {
        return picture.first == sizes[i % 2] && picture.second >= added[i] && picture.second < until;
      });
      if (shown == pictures.end()) {
        ++unseen;
        continue;
      }
      latencies.push_back((shown->second - added[i]) * 1000);
    }
  }
  const double p50 = percentile(latencies, 0.5), bareP50 = percentile(bare, 0.5);
  state.counters["adds"] = static_cast<double>(latencies.size());
  state.counters["adds_without_picture"] = unseen;
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["bare_p50_ms"] = bareP50;
  state.counters["ratio"] = bareP50 > 0 ? p50 / bareP50 : 0;
}
BENCHMARK(BM_AddDisplayToFirstFrame)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
