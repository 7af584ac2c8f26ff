#include "platform/pipewire/pipewire_loop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <sys/resource.h>
#include <unistd.h>

namespace tavrel {

namespace {

constexpr double kRoundTripSeconds = 2.0;

void pipeWireLoopCoreDone(void* data, std::uint32_t id, int seq) {
  auto* connection = static_cast<PipeWireLoop*>(data);
  if (id == PW_ID_CORE && seq == connection->pendingSeq) {
    connection->syncDone = true;
    pw_thread_loop_signal(connection->loop, false);
  }
}

void pipeWireLoopCoreError(void* data, std::uint32_t id, int /*seq*/, int res, const char* message) {
  auto* connection = static_cast<PipeWireLoop*>(data);
  if (id != PW_ID_CORE) return;
  connection->markBroken(std::string(message ? message : "") + " (" + std::strerror(-res) + ")");
}

const pw_core_events kPipeWireLoopCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.done = pipeWireLoopCoreDone;
  events.error = pipeWireLoopCoreError;
  return events;
}();

}  // namespace

PipeWireLoop::~PipeWireLoop() {
  stopLoop();
  if (registry) {
    spa_hook_remove(&registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  }
  if (core) {
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
  }
  if (context) pw_context_destroy(context);
  if (loop) pw_thread_loop_destroy(loop);
}

std::optional<std::string> PipeWireLoop::open(const char* name, const std::string& remote,
                                              const pw_registry_events& registryEvents, void* registryData) {
  return openWith(name, remote, -1, registryEvents, registryData);
}

std::optional<std::string> PipeWireLoop::open(const char* name, int fd, const pw_registry_events& registryEvents,
                                              void* registryData) {
  return openWith(name, {}, fd, registryEvents, registryData);
}

std::optional<std::string> PipeWireLoop::openWith(const char* name, const std::string& remote, int fd,
                                                  const pw_registry_events& registryEvents, void* registryData) {
  pw_init(nullptr, nullptr);
  loop = pw_thread_loop_new(name, nullptr);
  if (!loop) {
    if (fd >= 0) ::close(fd);
    return "no thread loop";
  }
  // The plain client configuration loads no real-time module, so the data thread would run as
  // an ordinary thread and a loaded machine would starve it; the real-time configuration does.
  // Its module also lowers the nice level of the thread that makes the context, which is
  // whoever opens (an actor's thread): that is put back.
  pw_properties* properties =
      realTime ? pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr) : nullptr;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  const bool knewNice = errno == 0;
  context = pw_context_new(pw_thread_loop_get_loop(loop), properties, 0);
  // Later PipeWire releases fold that configuration into the plain one and drop its file.
  if (!context && realTime) context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
  if (realTime && knewNice && getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())) != nice) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
  }
  if (!context) {
    if (fd >= 0) ::close(fd);
    return "no PipeWire context";
  }
  if (pw_thread_loop_start(loop) < 0) {
    if (fd >= 0) ::close(fd);
    return "the thread loop did not start";
  }
  PipeWireLoopLock lock(loop);
  if (fd >= 0) {
    // The context owns the connection's socket from here on, whatever the outcome.
    core = pw_context_connect_fd(context, fd, nullptr, 0);
  } else {
    pw_properties* where =
        remote.empty() ? nullptr : pw_properties_new(PW_KEY_REMOTE_NAME, remote.c_str(), nullptr);
    core = pw_context_connect(context, where, 0);
  }
  if (!core) return std::string(std::strerror(errno));
  pw_core_add_listener(core, &coreListener, &kPipeWireLoopCoreEvents, this);
  registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry, &registryListener, &registryEvents, registryData);
  return std::nullopt;
}

bool PipeWireLoop::roundTrip() {
  if (broken) return false;
  syncDone = false;
  pendingSeq = pw_core_sync(core, PW_ID_CORE, pendingSeq);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kRoundTripSeconds);
  while (!syncDone && !broken) {
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pw_thread_loop_timed_wait(loop, std::max(1, static_cast<int>(left + 0.999)));
  }
  return syncDone;
}

void PipeWireLoop::markBroken(const std::string& why) {
  if (broken) return;
  broken = why;
  pw_thread_loop_signal(loop, false);
  onBroken(why);
}

void PipeWireLoop::stopLoop() {
  if (stopped_ || !loop) return;
  stopped_ = true;
  pw_thread_loop_stop(loop);
}

}  // namespace tavrel
