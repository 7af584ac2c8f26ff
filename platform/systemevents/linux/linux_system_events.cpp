#include "platform/systemevents/linux/linux_system_events.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "platform/x11/x11_errors.h"

namespace tavrel {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

// A connection to the X server whose screen saver announces its changes; null without one.
Display* openScreenSaverWatch(const std::string& name, int& eventBase) {
  Display* display = openX11Display(name.empty() ? nullptr : name.c_str());
  if (!display) return nullptr;
  int errorBase = 0;
  if (!XScreenSaverQueryExtension(display, &eventBase, &errorBase)) {
    closeX11Display(display);
    return nullptr;
  }
  XScreenSaverSelectInput(display, DefaultRootWindow(display), ScreenSaverNotifyMask);
  XSync(display, False);
  return display;
}

sd_bus* openBus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (address.empty()) {
    if (sd_bus_open_system(&bus) < 0) return nullptr;
    return bus;
  }
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

int onPrepareForSleep(sd_bus_message* message, void* events, sd_bus_error*) {
  static_cast<LinuxSystemEvents*>(events)->prepareForSleep(message);
  return 0;
}

}  // namespace

std::shared_ptr<LinuxSystemEvents> LinuxSystemEvents::make(Options options) {
  int saverEventBase = 0;
  Display* saver = options.watchScreenSaver ? openScreenSaverWatch(options.xDisplayName, saverEventBase) : nullptr;
  sd_bus* bus = options.watchLogind ? openBus(options.busAddress) : nullptr;
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    if (saver) closeX11Display(saver);
    if (bus) sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  auto events = std::shared_ptr<LinuxSystemEvents>(
      new LinuxSystemEvents(std::move(options.displays), saver, saverEventBase, bus, wakeFd));
  // The match is in place once make() returns (the call waits for the bus's answer), and
  // before the watcher thread owns the bus.
  if (events->bus_ && sd_bus_match_signal(events->bus_, nullptr, nullptr, kLogindPath, kLogindManager,
                                          "PrepareForSleep", &onPrepareForSleep,
                                          events.get()) < 0) {
    sd_bus_flush_close_unref(events->bus_);
    events->bus_ = nullptr;
  }
  events->watchesScreenSleep_ = events->saver_ != nullptr;
  events->watchesMachineSleep_ = events->bus_ != nullptr;
  events->watcher_ = std::thread([raw = events.get()] { raw->watch(); });
  return events;
}

LinuxSystemEvents::LinuxSystemEvents(std::shared_ptr<DisplayRegistry> displays, Display* saver, int saverEventBase,
                                     sd_bus* bus, int wakeFd)
    : displays_(std::move(displays)), saver_(saver), saverEventBase_(saverEventBase), bus_(bus), wakeFd_(wakeFd) {}

LinuxSystemEvents::~LinuxSystemEvents() {
  stopping_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
  if (watcher_.joinable()) watcher_.join();
  ::close(wakeFd_);
  if (saver_) closeX11Display(saver_);
  if (bus_) sd_bus_flush_close_unref(bus_);
}

SystemEventSubscription LinuxSystemEvents::subscribe(SystemEvent event, Executor& executor,
                                                     std::function<void()> handler) {
  if (event == SystemEvent::screenParametersChanged && displays_) {
    auto subscription = std::make_shared<DisplayChangeSubscription>(displays_->onChange(executor, std::move(handler)));
    return SystemEventSubscription([subscription] { subscription->reset(); });
  }
  return SystemEvents::subscribe(event, executor, std::move(handler));
}

// Anybody on the bus may send a signal with logind's path and member: only the one from the
// current owner of logind's name counts.
void LinuxSystemEvents::prepareForSleep(sd_bus_message* message) {
  const char* sender = sd_bus_message_get_sender(message);
  const char* owner = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const bool fromLogind =
      sender &&
      sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetNameOwner", &error, &reply, "s", kLogindName) >= 0 &&
      sd_bus_message_read(reply, "s", &owner) >= 0 && owner && std::strcmp(owner, sender) == 0;
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  int starting = 0;
  if (!fromLogind || sd_bus_message_read(message, "b", &starting) < 0) return;
  notify(starting ? SystemEvent::willSleep : SystemEvent::didWake);
}

void LinuxSystemEvents::readSaverEvents() {
  while (XPending(saver_) > 0) {
    XEvent event;
    XNextEvent(saver_, &event);
    if (event.type != saverEventBase_ + ScreenSaverNotify) continue;
    const auto& notice = reinterpret_cast<const XScreenSaverNotifyEvent&>(event);
    if (notice.state == ScreenSaverOn) notify(SystemEvent::screensDidSleep);
    if (notice.state == ScreenSaverOff) notify(SystemEvent::screensDidWake);
  }
}

void LinuxSystemEvents::watch() {
  while (!stopping_) {
    if (saver_) readSaverEvents();
    int timeout = -1;
    if (bus_) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      std::uint64_t until = 0;
      if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000U + now.tv_nsec / 1000U;
        timeout = until <= nowUs ? 0 : static_cast<int>((until - nowUs + 999U) / 1000U);
      }
    }
    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
    if (saver_) fds[1] = {ConnectionNumber(saver_), POLLIN, 0};
    if (bus_) fds[2] = {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0};
    if (::poll(fds, 3, timeout) < 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto read = ::read(wakeFd_, &count, sizeof count);
    }
    if (saver_ && (fds[1].revents & (POLLHUP | POLLERR))) {
      noteX11ConnectionHungUp(saver_);
      closeX11Display(saver_);
      saver_ = nullptr;
    }
  }
}

}  // namespace tavrel
