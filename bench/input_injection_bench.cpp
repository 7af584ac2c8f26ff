// Injected pointer input on a private Xvfb: pointer moves per second through the injection
// service into the X server, and the latency from a decoded pointer message to the X server's
// acknowledgement of the event (a round trip after the post). A client sends at most 120
// pointer messages a second (one per frame of a 120 Hz screen), so the limits are 120
// events/s and one such frame, 8.3 ms, of latency.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/manual_scheduler.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "host/input/input_injection_service.h"
#include "platform/display/sim/sim_display_registry.h"
#include "platform/input/input_backends.h"

extern char** environ;

namespace tavrel {
namespace {

constexpr double kClientRate = 120;
constexpr double kLatencyLimitMs = 1000.0 / kClientRate;

// A private X server for the run, on a display number it picks itself.
class PrivateXServer {
 public:
  PrivateXServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr};
    if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    close(fds[1]);
    char buffer[32] = {};
    std::size_t used = 0;
    while (pid_ > 0 && used < sizeof(buffer) - 1) {
      const ssize_t n = read(fds[0], buffer + used, sizeof(buffer) - 1 - used);
      if (n <= 0) break;
      used += static_cast<std::size_t>(n);
      if (buffer[used - 1] == '\n') break;
    }
    close(fds[0]);
    if (used > 0) name_ = ":" + std::string(buffer, used - 1);
  }
  ~PrivateXServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

struct Rig {
  explicit Rig(const std::string& display)
      : backends(makeInputBackends(InputBackendKind::x11, scheduler, display)) {
    service = InputInjectionService::make({*injectQueue, *pasteQueue, scheduler, backends.poster, backends.settings,
                                           backends.layout, backends.pasteboard, displays, {}});
  }
  ~Rig() {
    service.reset();
    injectQueue.reset();
    pasteQueue.reset();
  }

  void move(double x, double y) {
    const double arrived = service->noteArrival(false, true);
    service->handOffPointer([this, arrived, x, y](InputInjectionService& s) {
      s.injectPointer(client, PointerPhase::move, 1, {}, 0, nullptr, arrived, x, y);
    });
    scheduler.runUntilIdle();
  }

  ManualScheduler scheduler;
  std::unique_ptr<SerialExecutor> injectQueue = scheduler.makeQueue("quolm.tavrel.input.inject");
  std::unique_ptr<SerialExecutor> pasteQueue = scheduler.makeQueue("quolm.tavrel.input.paste");
  std::shared_ptr<SimDisplayRegistry> displays = std::make_shared<SimDisplayRegistry>(
      std::vector<DisplayRecord>{SimDisplayRegistry::makeRecord(1, "Screen", {0, 0, 1280, 800})});
  InputBackends backends;
  std::shared_ptr<InputInjectionService> service;
  HostClientID client{Uuid::random()};
};

PrivateXServer& server() {
  static PrivateXServer instance;
  return instance;
}

void BM_InjectedPointerMovesPerSecond(benchmark::State& state) {
  if (server().name().empty()) {
    state.SkipWithError("Xvfb could not be started");
    return;
  }
  Rig rig(server().name());
  int i = 0;
  for (auto _ : state) {
    rig.move(100 + i % 900, 100 + (i * 7) % 600);
    if (++i % 64 == 0) rig.backends.poster->sync();
  }
  rig.backends.poster->sync();
  state.SetItemsProcessed(state.iterations());
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["limit events/s"] = kClientRate;
}
BENCHMARK(BM_InjectedPointerMovesPerSecond)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DecodedMessageToServerAcknowledgement(benchmark::State& state) {
  if (server().name().empty()) {
    state.SkipWithError("Xvfb could not be started");
    return;
  }
  Rig rig(server().name());
  int i = 0;
  double worstMs = 0;
  for (auto _ : state) {
    const auto wire = TavrelBinaryCodec::encode(msg::PointerEvent{PointerPhase::move, 100.0 + i % 900, 200.0, 0});
    const auto started = std::chrono::steady_clock::now();
    auto decoded = TavrelBinaryCodec::decode(wire);
    const auto* pointer = decoded ? decoded->getIf<msg::PointerEvent>() : nullptr;
    if (!pointer) {
      state.SkipWithError("the pointer message did not decode");
      return;
    }
    rig.move(pointer->x, pointer->y);
    rig.backends.poster->sync();
    worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    ++i;
  }
  state.counters["worst ms"] = worstMs;
  state.counters["limit ms"] = kLatencyLimitMs;
}
BENCHMARK(BM_DecodedMessageToServerAcknowledgement)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tavrel
