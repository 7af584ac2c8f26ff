#include "platform/presence/linux/bus_screen_lock_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/dbus/bus_connection.h"
#include "platform/presence/linux/stop_woken_reader.h"

namespace tavrel {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

struct Saver {
  const char* name;
  const char* path;
};
constexpr Saver kSavers[] = {{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
                             {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"}};

// The object path a call answers; the call is consumed.
std::optional<std::string> callForPath(sd_bus* bus, sd_bus_message* call) {
  sd_bus_message* reply = nullptr;
  const char* path = nullptr;
  std::optional<std::string> out;
  if (sd_bus_call(bus, call, 0, nullptr, &reply) >= 0 && sd_bus_message_read(reply, "o", &path) >= 0 && path) {
    out = path;
  }
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  return out;
}

std::optional<std::string> sessionPath(sd_bus* bus, std::string id) {
  sd_bus_message* call = nullptr;
  if (id.empty()) {
    if (const char* fromEnvironment = std::getenv("XDG_SESSION_ID")) id = fromEnvironment;
  }
  if (!id.empty()) {
    if (sd_bus_message_new_method_call(bus, &call, kLogind, kLogindPath, kManager, "GetSession") < 0 ||
        sd_bus_message_append(call, "s", id.c_str()) < 0) {
      sd_bus_message_unref(call);
      return std::nullopt;
    }
    return callForPath(bus, call);
  }
  if (sd_bus_message_new_method_call(bus, &call, kLogind, kLogindPath, kManager, "GetSessionByPID") >= 0 &&
      sd_bus_message_append(call, "u", static_cast<std::uint32_t>(::getpid())) >= 0) {
    if (auto path = callForPath(bus, call)) return path;
  } else {
    sd_bus_message_unref(call);
  }
  // Not in a session of its own (a user service): the user's graphical session.
  call = nullptr;
  if (sd_bus_message_new_method_call(bus, &call, kLogind, kLogindPath, kManager, "GetUser") < 0 ||
      sd_bus_message_append(call, "u", static_cast<std::uint32_t>(::getuid())) < 0) {
    sd_bus_message_unref(call);
    return std::nullopt;
  }
  const auto user = callForPath(bus, call);
  if (!user) return std::nullopt;
  sd_bus_message* reply = nullptr;
  const char* sessionID = nullptr;
  const char* path = nullptr;
  std::optional<std::string> out;
  if (sd_bus_get_property(bus, kLogind, user->c_str(), "org.freedesktop.login1.User", "Display", nullptr, &reply,
                          "(so)") >= 0 &&
      sd_bus_message_read(reply, "(so)", &sessionID, &path) >= 0 && path && std::strcmp(path, "/") != 0) {
    out = path;
  }
  sd_bus_message_unref(reply);
  return out;
}

}  // namespace

struct BusScreenLockWatch::Reader {
  sd_bus* system = nullptr;
  sd_bus* session = nullptr;
  std::string sessionPath;
  int wakeFd = -1;
  WeakExecutor executor;
  std::shared_ptr<Handler> handler;
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> stopping{false};
  std::thread thread;
  // The reader thread's, once it runs.
  bool lockedHint = false;
  bool saverActive[2] = {false, false};

  ~Reader() {
    if (wakeFd >= 0) ::close(wakeFd);
    if (system) sd_bus_flush_close_unref(system);
    if (session) sd_bus_flush_close_unref(session);
  }

  bool locked() const { return lockedHint || saverActive[0] || saverActive[1]; }

  void report() {
    executor.post([handler = handler, live = live, locked = locked()] {
      if (*live) (*handler)(locked);
    });
  }

  static int onProperties(sd_bus_message* message, void* context, sd_bus_error*) {
    auto* reader = static_cast<Reader*>(context);
    if (!isFromOwner(reader->system, message, kLogind)) return 0;
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0 || !interface || std::strcmp(interface, kSession) != 0) {
      return 0;
    }
    bool mentioned = false;
    if (sd_bus_message_enter_container(message, 'a', "{sv}") >= 0) {
      while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* name = nullptr;
        sd_bus_message_read(message, "s", &name);
        int value = 0;
        if (name && std::strcmp(name, "LockedHint") == 0 && sd_bus_message_read(message, "v", "b", &value) >= 0) {
          reader->lockedHint = value != 0;
          mentioned = true;
        } else {
          sd_bus_message_skip(message, "v");
        }
        sd_bus_message_exit_container(message);
      }
      sd_bus_message_exit_container(message);
    }
    // Invalidated without a value: read it again.
    if (!mentioned && sd_bus_message_enter_container(message, 'a', "s") >= 0) {
      const char* name = nullptr;
      while (sd_bus_message_read(message, "s", &name) > 0) {
        if (name && std::strcmp(name, "LockedHint") == 0) {
          reader->lockedHint = readBoolProperty(reader->system, kLogind, reader->sessionPath.c_str(), kSession,
                                                "LockedHint")
                                   .value_or(false);
          mentioned = true;
        }
      }
      sd_bus_message_exit_container(message);
    }
    if (mentioned) reader->report();
    return 0;
  }

  template <int index>
  static int onActiveChanged(sd_bus_message* message, void* context, sd_bus_error*) {
    auto* reader = static_cast<Reader*>(context);
    if (!isFromOwner(reader->session, message, kSavers[index].name)) return 0;
    int active = 0;
    if (sd_bus_message_read(message, "b", &active) < 0) return 0;
    reader->saverActive[index] = active != 0;
    reader->report();
    return 0;
  }

  static bool saverActiveNow(sd_bus* bus, const Saver& saver) {
    sd_bus_message* reply = nullptr;
    int active = 0;
    const bool ok = sd_bus_call_method(bus, saver.name, saver.path, saver.name, "GetActive", nullptr, &reply, "") >= 0 &&
                    sd_bus_message_read(reply, "b", &active) >= 0;
    sd_bus_message_unref(reply);
    return ok && active != 0;
  }

  // Reads the states now and asks for their changes; before the thread owns the buses.
  void subscribe(const ScreenLockWatchOptions& options) {
    if (system) {
      if (auto path = tavrel::sessionPath(system, options.sessionID)) {
        sessionPath = *path;
        lockedHint = readBoolProperty(system, kLogind, sessionPath.c_str(), kSession, "LockedHint").value_or(false);
        sd_bus_match_signal(system, nullptr, nullptr, sessionPath.c_str(), kProperties, "PropertiesChanged",
                            &Reader::onProperties, this);
      }
    }
    if (session) {
      saverActive[0] = saverActiveNow(session, kSavers[0]);
      saverActive[1] = saverActiveNow(session, kSavers[1]);
      sd_bus_match_signal(session, nullptr, nullptr, nullptr, kSavers[0].name, "ActiveChanged",
                          &Reader::onActiveChanged<0>, this);
      sd_bus_match_signal(session, nullptr, nullptr, nullptr, kSavers[1].name, "ActiveChanged",
                          &Reader::onActiveChanged<1>, this);
    }
  }

  void run() {
    while (!stopping) {
      int timeout = -1;
      const auto sooner = [&](int t) {
        if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
      };
      if (system) sooner(processBus(system));
      if (session) sooner(processBus(session));
      pollfd fds[3] = {{wakeFd, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
      if (system) fds[1] = {sd_bus_get_fd(system), static_cast<short>(sd_bus_get_events(system)), 0};
      if (session) fds[2] = {sd_bus_get_fd(session), static_cast<short>(sd_bus_get_events(session)), 0};
      if (::poll(fds, 3, timeout) < 0) continue;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(wakeFd, &count, sizeof count);
      }
    }
  }
};

std::shared_ptr<BusScreenLockWatch> BusScreenLockWatch::open(ScreenLockWatchOptions options) {
  sd_bus* system = openBus(BusKind::system, options.systemBusAddress);
  sd_bus* session = openBus(BusKind::session, options.sessionBusAddress);
  const bool any = system || session;
  if (system) sd_bus_flush_close_unref(system);
  if (session) sd_bus_flush_close_unref(session);
  if (!any) return nullptr;
  return std::shared_ptr<BusScreenLockWatch>(new BusScreenLockWatch(std::move(options)));
}

BusScreenLockWatch::BusScreenLockWatch(ScreenLockWatchOptions options) : options_(std::move(options)) {}

BusScreenLockWatch::~BusScreenLockWatch() { stop(); }

bool BusScreenLockWatch::start(Executor& executor, Handler handler) {
  stop();
  auto reader = std::make_unique<Reader>();
  reader->system = openBus(BusKind::system, options_.systemBusAddress);
  reader->session = openBus(BusKind::session, options_.sessionBusAddress);
  reader->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  reader->executor = executor.weak();
  reader->handler = std::make_shared<Handler>(std::move(handler));
  reader->subscribe(options_);
  const bool locked = reader->locked();
  reader->thread = std::thread([raw = reader.get()] { raw->run(); });
  std::lock_guard lock(mutex_);
  reader_ = std::move(reader);
  return locked;
}

void BusScreenLockWatch::stop() { stopWokenReader(mutex_, reader_); }

}  // namespace tavrel
