#include "platform/presence/linux/mutter_idle_input_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/dbus/bus_connection.h"
#include "platform/presence/linux/stop_woken_reader.h"

namespace tavrel {

namespace {

constexpr const char* kIdleMonitorName = "org.gnome.Mutter.IdleMonitor";
constexpr const char* kIdleMonitorPath = "/org/gnome/Mutter/IdleMonitor/Core";
constexpr const char* kIdleMonitorInterface = "org.gnome.Mutter.IdleMonitor";
using IdleClock = std::chrono::steady_clock;

// When the last input was, as far as one reading of the idle time can tell: the compositor
// measured it at some moment between the call and its answer.
struct InputTime {
  IdleClock::time_point earliest;
  IdleClock::time_point latest;
};

IdleClock::duration secondsOf(double seconds) {
  return std::chrono::duration_cast<IdleClock::duration>(std::chrono::duration<double>(seconds));
}

sd_bus_message* newIdleCall(sd_bus* bus, const char* member) {
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(bus, &call, kIdleMonitorName, kIdleMonitorPath, kIdleMonitorInterface, member) <
      0) {
    return nullptr;
  }
  // A compositor that is not running is not started for us.
  sd_bus_message_set_auto_start(call, 0);
  return call;
}

// The time of the last input of any device, as the idle time says it; none when the monitor
// does not answer.
std::optional<InputTime> lastInputTime(sd_bus* bus) {
  sd_bus_message* call = newIdleCall(bus, "GetIdletime");
  if (!call) return std::nullopt;
  const auto asked = IdleClock::now();
  sd_bus_message* reply = nullptr;
  const int result = sd_bus_call(bus, call, 0, nullptr, &reply);
  const auto answered = IdleClock::now();
  sd_bus_message_unref(call);
  std::uint64_t idleMillis = 0;
  const bool read = result >= 0 && sd_bus_message_read(reply, "t", &idleMillis) > 0;
  sd_bus_message_unref(reply);
  if (!read) return std::nullopt;
  // Whole milliseconds, rounded down.
  const auto idle = std::chrono::milliseconds(idleMillis);
  return InputTime{asked - idle - std::chrono::milliseconds(1), answered - idle};
}

std::optional<std::uint32_t> addUserActiveWatch(sd_bus* bus) {
  sd_bus_message* call = newIdleCall(bus, "AddUserActiveWatch");
  if (!call) return std::nullopt;
  sd_bus_message* reply = nullptr;
  const int result = sd_bus_call(bus, call, 0, nullptr, &reply);
  sd_bus_message_unref(call);
  std::uint32_t id = 0;
  const bool read = result >= 0 && sd_bus_message_read(reply, "u", &id) > 0;
  sd_bus_message_unref(reply);
  if (!read) return std::nullopt;
  return id;
}

}  // namespace

// One start's connection and thread; the handler and its liveness flag go with it.
struct MutterIdleInputWatch::Reader {
  sd_bus* bus = nullptr;
  int wakeFd = -1;
  WeakExecutor executor;
  std::shared_ptr<Handler> handler;
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<const InjectionStamp> injections;
  std::atomic<bool> stopping{false};
  std::atomic<bool> alive{true};
  std::thread thread;

  // The reader thread's alone once it runs.
  std::optional<std::uint32_t> activeWatch;
  bool fired = false;
  std::optional<IdleClock::time_point> rearmAt;
  std::optional<InputTime> lastReported;

  ~Reader() {
    if (wakeFd >= 0) ::close(wakeFd);
    if (bus) sd_bus_flush_close_unref(bus);
  }

  static int onWatchFired(sd_bus_message* message, void* data, sd_bus_error*) {
    auto* self = static_cast<Reader*>(data);
    std::uint32_t id = 0;
    if (sd_bus_message_read(message, "u", &id) <= 0 || self->activeWatch != id) return 0;
    // Anybody on the bus may send a signal with the monitor's path and interface.
    if (isFromOwner(self->bus, message, kIdleMonitorName)) self->fired = true;
    return 0;
  }

  static int onOwnerChanged(sd_bus_message* message, void* data, sd_bus_error*) {
    auto* self = static_cast<Reader*>(data);
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || !name ||
        std::strcmp(name, kIdleMonitorName) != 0) {
      return 0;
    }
    // The watches went with the compositor; a new one knows nothing of them.
    self->alive = false;
    return 0;
  }

  bool subscribe() {
    return sd_bus_match_signal(bus, nullptr, nullptr, kIdleMonitorPath, kIdleMonitorInterface, "WatchFired",
                               &Reader::onWatchFired, this) >= 0 &&
           // From the bus itself, so no owner check.
           sd_bus_add_match(bus, nullptr,
                            "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                            "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                            "arg0='org.gnome.Mutter.IdleMonitor'",
                            &Reader::onOwnerChanged, this) >= 0;
  }

  // Says what the last input was, when it is one not said yet (`onlyNew`) or always. Two
  // readings whose times could be one moment are of one input. The earliest the input can have
  // been decides whose it was, so that doubt counts it as the host's.
  void report(bool onlyNew) {
    const auto inputAt = lastInputTime(bus);
    if (!inputAt) return;
    if (onlyNew && lastReported && inputAt->earliest <= lastReported->latest) return;
    lastReported = inputAt;
    const auto injected = injections->last();
    const bool ours = injected && inputAt->earliest <= *injected + secondsOf(injectedMargin);
    executor.post([handler = handler, live = live, ours] {
      if (*live) (*handler)({LocalInputEvent{.kind = LocalInputKind::used, .travel = 0, .injected = ours}});
    });
  }

  void run() {
    while (!stopping && alive) {
      int timeout = processBus(bus);
      if (fired) {
        fired = false;
        activeWatch.reset();
        report(false);
        rearmAt = IdleClock::now() + secondsOf(rearmDelay);
      }
      if (rearmAt && IdleClock::now() >= *rearmAt) {
        rearmAt.reset();
        // The watch first, then the idle time: an input between the two is seen by both
        // rather than by neither.
        activeWatch = addUserActiveWatch(bus);
        if (!activeWatch) {
          alive = false;
          return;
        }
        report(true);
        continue;
      }
      if (rearmAt) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*rearmAt - IdleClock::now()).count();
        const int until = static_cast<int>(std::max<std::int64_t>(left, 0));
        timeout = timeout < 0 ? until : std::min(timeout, until);
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, timeout) < 0) continue;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(wakeFd, &count, sizeof count);
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        alive = false;
        return;
      }
    }
  }
};

std::shared_ptr<MutterIdleInputWatch> MutterIdleInputWatch::open(std::shared_ptr<const InjectionStamp> injections,
                                                                 const std::string& busAddress) {
  sd_bus* bus = openBus(BusKind::session, busAddress);
  if (!bus) return nullptr;
  const bool answers = lastInputTime(bus).has_value();
  sd_bus_flush_close_unref(bus);
  if (!answers) return nullptr;
  return std::shared_ptr<MutterIdleInputWatch>(new MutterIdleInputWatch(std::move(injections), busAddress));
}

MutterIdleInputWatch::MutterIdleInputWatch(std::shared_ptr<const InjectionStamp> injections, std::string busAddress)
    : injections_(injections ? std::move(injections) : std::make_shared<const InjectionStamp>()),
      busAddress_(std::move(busAddress)) {}

MutterIdleInputWatch::~MutterIdleInputWatch() { stop(); }

std::expected<void, std::string> MutterIdleInputWatch::start(Executor& executor, Handler handler) {
  stop();
  auto reader = std::make_unique<Reader>();
  reader->bus = openBus(BusKind::session, busAddress_);
  if (!reader->bus) return std::unexpected(std::string("the session bus cannot be reached"));
  reader->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (reader->wakeFd < 0) return std::unexpected(std::string("no event descriptor"));
  if (!reader->subscribe()) return std::unexpected(std::string("the idle monitor's signals cannot be watched"));
  reader->lastReported = lastInputTime(reader->bus);
  reader->activeWatch = addUserActiveWatch(reader->bus);
  if (!reader->lastReported || !reader->activeWatch) {
    return std::unexpected(std::string("the compositor's idle monitor does not answer"));
  }
  reader->executor = executor.weak();
  reader->handler = std::make_shared<Handler>(std::move(handler));
  reader->injections = injections_;
  reader->thread = std::thread([raw = reader.get()] { raw->run(); });
  std::lock_guard lock(mutex_);
  reader_ = std::move(reader);
  return {};
}

void MutterIdleInputWatch::stop() { stopWokenReader(mutex_, reader_); }

bool MutterIdleInputWatch::isAlive() const {
  std::lock_guard lock(mutex_);
  return reader_ && reader_->alive;
}

}  // namespace tavrel
