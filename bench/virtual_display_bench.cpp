// Making and ending a display of a phone's shape on an X server that can grow (Xorg with the
// dummy driver), until the display registry lists it as a screen: through the host's backend,
// and side by side the bare RandR requests that do the same (grow the frame buffer, set a
// monitor, list the monitors; delete it and shrink back). The ratio is the backend's cost.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include "platform/display/linux/randr_display_registry.h"
#include "platform/display/linux/randr_virtual_displays.h"
#include "tests/support/xorg_dummy_server.h"

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;

testing::XorgDummyServer* server() {
  static std::optional<testing::XorgDummyServer> instance = testing::XorgDummyServer::start();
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

double bareOnce(Display* display, int ownWidth, int ownHeight) {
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
  XRRDeleteMonitor(display, root, name);
  XRRSetScreenSize(display, root, ownWidth, ownHeight, 100, 100);
  XSync(display, False);
  return std::chrono::duration<double>(Clock::now() - start).count();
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

}  // namespace
