#include "platform/accessibility/linux/atspi_desktop.h"

// The bus's role and state numbers: a header of constants only.
#include <at-spi-2.0/atspi/atspi-constants.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/dbus/bus_connection.h"

namespace tavrel {

namespace {

constexpr double kDesktopTimeout = 0.5;
constexpr auto kNoneActiveHold = std::chrono::seconds(1);
constexpr const char* kRegistryName = "org.a11y.atspi.Registry";
constexpr const char* kRegistryPath = "/org/a11y/atspi/registry";
// The toolkits send only the events some listener registered for.
constexpr const char* kDesktopEvents[] = {"window:activate", "window:deactivate", "object:state-changed:active",
                                          "object:state-changed:focused"};

constexpr std::uint64_t desktopStateBit(AtspiStateType state) { return std::uint64_t{1} << state; }

bool isNormalWindowRole(std::uint32_t role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_DIALOG || role == ATSPI_ROLE_ALERT ||
         role == ATSPI_ROLE_FILE_CHOOSER;
}

bool isTopLevelRole(std::uint32_t role) { return isNormalWindowRole(role) || role == ATSPI_ROLE_WINDOW; }

// Registers one event with the registry for this connection: the arguments of versions 2.46 and
// later (event, properties, application), else the older lone event.
bool registerDesktopEvent(sd_bus* bus, const char* event) {
  sd_bus_message* reply = nullptr;
  int result = sd_bus_call_method(bus, kRegistryName, kRegistryPath, kRegistryName, "RegisterEvent", nullptr, &reply,
                                  "sass", event, 0, "");
  sd_bus_message_unref(reply);
  if (result >= 0) return true;
  reply = nullptr;
  result = sd_bus_call_method(bus, kRegistryName, kRegistryPath, kRegistryName, "RegisterEvent", nullptr, &reply, "s",
                              event);
  sd_bus_message_unref(reply);
  return result >= 0;
}

std::optional<AtspiRef> sourceOf(sd_bus_message* message) {
  const char* sender = sd_bus_message_get_sender(message);
  const char* path = sd_bus_message_get_path(message);
  if (!sender || !path || !*sender) return std::nullopt;
  return AtspiRef{sender, path};
}

}  // namespace

struct AtspiDesktop::Signals {
  static int onWindow(sd_bus_message* message, void* desktop, sd_bus_error*) {
    const auto source = sourceOf(message);
    if (!source) return 0;
    const bool activated = std::strcmp(sd_bus_message_get_member(message), "Activate") == 0;
    static_cast<AtspiDesktop*>(desktop)->handle(
        {activated ? AtspiEvent::Kind::windowActivated : AtspiEvent::Kind::windowDeactivated, *source});
    return 0;
  }

  static int onStateChanged(sd_bus_message* message, void* desktop, sd_bus_error*) {
    const auto source = sourceOf(message);
    const char* state = nullptr;
    std::int32_t on = 0;
    std::int32_t unused = 0;
    if (!source || sd_bus_message_read(message, "sii", &state, &on, &unused) < 0 || !state) return 0;
    auto* self = static_cast<AtspiDesktop*>(desktop);
    if (std::strcmp(state, "focused") == 0) {
      if (on) self->handle({AtspiEvent::Kind::focusGained, *source});
    } else if (std::strcmp(state, "active") == 0) {
      self->handle({on ? AtspiEvent::Kind::windowActivated : AtspiEvent::Kind::windowDeactivated, *source});
    }
    return 0;
  }

  // An application that leaves the bus takes its active window with it.
  static int onOwnerChanged(sd_bus_message* message, void* desktop, sd_bus_error*) {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || !name || (after && *after)) return 0;
    auto* self = static_cast<AtspiDesktop*>(desktop);
    std::optional<AtspiRef> gone;
    {
      const std::lock_guard lock(self->mutex_);
      if (self->active_ && self->active_->bus == name) gone = std::exchange(self->active_, std::nullopt);
    }
    if (gone) self->handle({AtspiEvent::Kind::windowDeactivated, *gone});
    return 0;
  }
};

std::shared_ptr<AtspiDesktop> AtspiDesktop::open(const std::string& address) {
  auto bus = AtspiBus::connect(address);
  if (!bus || !bus->applications(1.0)) return nullptr;
  sd_bus* events = openBus(BusKind::session, address, 1.0);
  if (!events) return nullptr;
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    sd_bus_flush_close_unref(events);
    return nullptr;
  }
  std::shared_ptr<AtspiDesktop> desktop(new AtspiDesktop(std::move(bus), events, wakeFd));
  if (!desktop->subscribe()) return nullptr;
  desktop->watcher_ = std::thread([raw = desktop.get()] { raw->watch(); });
  return desktop;
}

AtspiDesktop::AtspiDesktop(std::shared_ptr<AtspiBus> bus, sd_bus* events, int wakeFd)
    : bus_(std::move(bus)), events_(events), wakeFd_(wakeFd) {}

AtspiDesktop::~AtspiDesktop() {
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    watcher_.join();
  }
  ::close(wakeFd_);
  // Closing the connection drops its registrations with the registry.
  sd_bus_flush_close_unref(events_);
}

bool AtspiDesktop::subscribe() {
  if (sd_bus_match_signal(events_, nullptr, nullptr, nullptr, "org.a11y.atspi.Event.Window", "Activate",
                          &Signals::onWindow, this) < 0 ||
      sd_bus_match_signal(events_, nullptr, nullptr, nullptr, "org.a11y.atspi.Event.Window", "Deactivate",
                          &Signals::onWindow, this) < 0 ||
      sd_bus_add_match(events_, nullptr,
                       "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged',arg0='focused'",
                       &Signals::onStateChanged, this) < 0 ||
      sd_bus_add_match(events_, nullptr,
                       "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged',arg0='active'",
                       &Signals::onStateChanged, this) < 0 ||
      sd_bus_add_match(events_, nullptr,
                       "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                       "interface='org.freedesktop.DBus',member='NameOwnerChanged'",
                       &Signals::onOwnerChanged, this) < 0) {
    return false;
  }
  for (const char* event : kDesktopEvents) {
    if (!registerDesktopEvent(events_, event)) return false;
  }
  return true;
}

void AtspiDesktop::watch() {
  while (true) {
    const int timeout = processBus(events_);
    pollfd fds[2] = {{sd_bus_get_fd(events_), static_cast<short>(sd_bus_get_events(events_)), 0},
                     {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0) continue;
    if (fds[1].revents & POLLIN) return;
    if (fds[0].revents & (POLLHUP | POLLERR)) {
      processBus(events_);
      return;
    }
  }
}

void AtspiDesktop::handle(const AtspiEvent& event) {
  // A pop-up menu's window takes the keyboard from its frame: it is the active window while
  // it is open, and its application stays the front one.
  if (event.kind == AtspiEvent::Kind::windowActivated) {
    const auto role = bus_->role(event.source, kDesktopTimeout);
    if (role && isTopLevelRole(*role)) {
      const std::lock_guard lock(mutex_);
      active_ = event.source;
      noneActiveUntil_ = {};
    }
  } else if (event.kind == AtspiEvent::Kind::windowDeactivated) {
    const std::lock_guard lock(mutex_);
    if (active_ == event.source) active_.reset();
  }
  const std::lock_guard dispatching(dispatchMutex_);
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
  }
  for (const auto& listener : listeners) (*listener)(event);
}

std::uint64_t AtspiDesktop::addListener(Listener listener) {
  const std::lock_guard lock(mutex_);
  const std::uint64_t id = nextListener_++;
  listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
  return id;
}

void AtspiDesktop::removeListener(std::uint64_t id) {
  {
    const std::lock_guard lock(mutex_);
    listeners_.erase(id);
  }
  // A delivery under way ends first: what the listener holds may go once this returns.
  const std::lock_guard dispatching(dispatchMutex_);
}

std::vector<AtspiApplication> AtspiDesktop::applications(double timeout) {
  std::vector<AtspiApplication> apps;
  auto roots = bus_->applications(timeout);
  if (!roots) return apps;
  for (auto& root : *roots) {
    const auto pid = bus_->processID(root.bus);
    if (!pid || *pid <= 0) continue;
    auto name = bus_->name(root, timeout);
    apps.push_back({*pid, name ? std::move(*name) : std::string(), std::move(root)});
  }
  return apps;
}

std::optional<AtspiApplication> AtspiDesktop::application(ProcessID pid, double timeout) {
  if (pid <= 0) return std::nullopt;
  auto roots = bus_->applications(timeout);
  if (!roots) return std::nullopt;
  for (auto& root : *roots) {
    if (bus_->processID(root.bus) != pid) continue;
    auto name = bus_->name(root, timeout);
    return AtspiApplication{pid, name ? std::move(*name) : std::string(), std::move(root)};
  }
  return std::nullopt;
}

std::optional<AtspiWindow> AtspiDesktop::describe(const AtspiRef& ref, double timeout) {
  const auto role = bus_->role(ref, timeout);
  if (!role || !isTopLevelRole(*role)) return std::nullopt;
  const auto states = bus_->states(ref, timeout);
  if (!states) return std::nullopt;
  const auto pid = bus_->processID(ref.bus);
  auto title = bus_->name(ref, timeout);
  return AtspiWindow{ref,
                     pid.value_or(0),
                     title ? std::move(*title) : std::string(),
                     isNormalWindowRole(*role),
                     (*states & desktopStateBit(ATSPI_STATE_ACTIVE)) != 0,
                     (*states & desktopStateBit(ATSPI_STATE_SHOWING)) != 0,
                     (*states & desktopStateBit(ATSPI_STATE_ICONIFIED)) != 0};
}

std::vector<AtspiWindow> AtspiDesktop::windows(const AtspiApplication& app, double timeout) {
  std::vector<AtspiWindow> windows;
  const auto children = bus_->children(app.root, timeout);
  if (!children) return windows;
  for (const auto& child : *children) {
    if (auto window = describe(child, timeout)) windows.push_back(std::move(*window));
  }
  return windows;
}

std::optional<AtspiWindow> AtspiDesktop::findActiveWindow() {
  {
    const std::lock_guard lock(mutex_);
    if (std::chrono::steady_clock::now() < noneActiveUntil_) return std::nullopt;
  }
  for (const auto& app : applications(kDesktopTimeout)) {
    for (auto& window : windows(app, kDesktopTimeout)) {
      if (!window.active) continue;
      const std::lock_guard lock(mutex_);
      active_ = window.ref;
      return std::move(window);
    }
  }
  // Asking every application again at once would find the same: a while passes first, unless
  // a window is activated meanwhile.
  const std::lock_guard lock(mutex_);
  if (!active_) noneActiveUntil_ = std::chrono::steady_clock::now() + kNoneActiveHold;
  return std::nullopt;
}

std::optional<AtspiWindow> AtspiDesktop::activeWindow() {
  std::optional<AtspiRef> known;
  {
    const std::lock_guard lock(mutex_);
    known = active_;
  }
  if (known) {
    if (auto window = describe(*known, kDesktopTimeout); window && window->active) return window;
    const std::lock_guard lock(mutex_);
    if (active_ == known) active_.reset();
  }
  return findActiveWindow();
}

}  // namespace tavrel
