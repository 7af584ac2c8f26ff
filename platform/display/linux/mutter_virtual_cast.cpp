#include "platform/display/linux/mutter_virtual_cast.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "platform/dbus/bus_connection.h"

namespace tavrel {

namespace {

constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kCastStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kBusDaemon = "org.freedesktop.DBus";
// RecordVirtual's cursor mode: the pointer drawn into the pictures, as on a real monitor.
constexpr std::uint32_t kCursorEmbedded = 1;

struct CallError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~CallError() { sd_bus_error_free(&error); }
  bool named(const char* name) const { return error.name && std::strcmp(error.name, name) == 0; }
};

struct Reply {
  sd_bus_message* message = nullptr;
  ~Reply() { sd_bus_message_unref(message); }
};

std::optional<std::string> pathOf(sd_bus_message* reply) {
  const char* path = nullptr;
  if (sd_bus_message_read(reply, "o", &path) < 0 || !path) return std::nullopt;
  return std::string(path);
}

MutterVirtualCast::Failure failed(const char* step, const CallError& error) {
  const bool absent = error.named(SD_BUS_ERROR_SERVICE_UNKNOWN) || error.named(SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
                      error.named(SD_BUS_ERROR_NO_REPLY) || error.named(SD_BUS_ERROR_TIMEOUT) ||
                      error.named(SD_BUS_ERROR_DISCONNECTED) || error.named(SD_BUS_ERROR_UNKNOWN_OBJECT) ||
                      error.named(SD_BUS_ERROR_UNKNOWN_METHOD);
  return {absent, std::string(absent ? "The compositor's screen cast did not answer " : "The compositor refused ") +
                      step + "."};
}

}  // namespace

// Signals count only from the current owner of the name they claim to come from.
struct MutterVirtualCast::Handlers {
  static int onClosed(sd_bus_message* message, void* context, sd_bus_error* /*error*/) {
    auto* self = static_cast<MutterVirtualCast*>(context);
    if (isFromOwner(self->bus_, message, kScreenCast)) self->ended_ = true;
    return 0;
  }

  static int onStreamAdded(sd_bus_message* message, void* context, sd_bus_error* /*error*/) {
    auto* self = static_cast<MutterVirtualCast*>(context);
    std::uint32_t node = 0;
    if (self->nodeKnown_ || !isFromOwner(self->bus_, message, kScreenCast) ||
        sd_bus_message_read(message, "u", &node) < 0) {
      return 0;
    }
    self->nodeID_ = node;
    self->nodeKnown_ = true;
    return 0;
  }

  static int onOwnerChanged(sd_bus_message* message, void* context, sd_bus_error* /*error*/) {
    auto* self = static_cast<MutterVirtualCast*>(context);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (!isFromOwner(self->bus_, message, kBusDaemon) ||
        sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0 || !name ||
        std::strcmp(name, kScreenCast) != 0) {
      return 0;
    }
    // A new compositor knows nothing of the session.
    self->ended_ = true;
    return 0;
  }
};

bool MutterVirtualCast::answers(const std::string& busAddress) {
  sd_bus* bus = openBus(BusKind::session, busAddress);
  if (!bus) return false;
  std::int32_t version = 0;
  const bool answered =
      sd_bus_get_property_trivial(bus, kScreenCast, kScreenCastPath, kScreenCast, "Version", nullptr, 'i', &version) >= 0;
  sd_bus_flush_close_unref(bus);
  return answered;
}

std::expected<std::unique_ptr<MutterVirtualCast>, MutterVirtualCast::Failure> MutterVirtualCast::start(
    const std::string& busAddress, double nodeWaitSeconds) {
  sd_bus* bus = openBus(BusKind::session, busAddress);
  if (!bus) return std::unexpected(Failure{true, "The session bus could not be reached."});
  std::unique_ptr<MutterVirtualCast> cast(new MutterVirtualCast(bus));
  if (auto recorded = cast->record(); !recorded) return std::unexpected(recorded.error());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(nodeWaitSeconds);
  while (!cast->nodeKnown_) {
    if (cast->process()) return std::unexpected(Failure{false, "The compositor closed the screen cast at once."});
    if (cast->nodeKnown_) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::unexpected(Failure{false, "The compositor did not offer the virtual monitor's stream in time."});
    }
    int timeout = static_cast<int>(left.count()) + 1;
    const int busTimeout = cast->timeoutMs();
    if (busTimeout >= 0 && busTimeout < timeout) timeout = busTimeout;
    pollfd fds[1] = {{cast->fd(), cast->events(), 0}};
    ::poll(fds, 1, timeout);
  }
  return cast;
}

std::expected<void, MutterVirtualCast::Failure> MutterVirtualCast::record() {
  const std::string ownerRule = std::string("type='signal',sender='") + kBusDaemon +
                                "',interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + kScreenCast +
                                "'";
  if (sd_bus_add_match(bus_, &ownerSlot_, ownerRule.c_str(), &Handlers::onOwnerChanged, this) < 0) {
    return std::unexpected(Failure{false, "The session bus refused a signal subscription."});
  }
  Reply created;
  CallError createError;
  if (sd_bus_call_method(bus_, kScreenCast, kScreenCastPath, kScreenCast, "CreateSession", &createError.error,
                         &created.message, "a{sv}", 0) < 0) {
    return std::unexpected(failed("a screen cast session", createError));
  }
  auto session = pathOf(created.message);
  if (!session) return std::unexpected(Failure{false, "The compositor answered no session."});
  sessionPath_ = *session;
  if (sd_bus_match_signal(bus_, &closedSlot_, nullptr, sessionPath_.c_str(), kCastSession, "Closed",
                          &Handlers::onClosed, this) < 0) {
    return std::unexpected(Failure{false, "The session bus refused a signal subscription."});
  }
  Reply recorded;
  CallError recordError;
  if (sd_bus_call_method(bus_, kScreenCast, sessionPath_.c_str(), kCastSession, "RecordVirtual", &recordError.error,
                         &recorded.message, "a{sv}", 1, "cursor-mode", "u", kCursorEmbedded) < 0) {
    return std::unexpected(failed("to record a virtual monitor", recordError));
  }
  auto stream = pathOf(recorded.message);
  if (!stream) return std::unexpected(Failure{false, "The compositor answered no stream."});
  streamPath_ = *stream;
  if (sd_bus_match_signal(bus_, &addedSlot_, nullptr, streamPath_.c_str(), kCastStream, "PipeWireStreamAdded",
                          &Handlers::onStreamAdded, this) < 0) {
    return std::unexpected(Failure{false, "The session bus refused a signal subscription."});
  }
  Reply started;
  CallError startError;
  if (sd_bus_call_method(bus_, kScreenCast, sessionPath_.c_str(), kCastSession, "Start", &startError.error,
                         &started.message, "") < 0) {
    return std::unexpected(failed("to start the screen cast", startError));
  }
  started_ = true;
  return {};
}

MutterVirtualCast::~MutterVirtualCast() {
  if (started_ && !ended_ && !sessionPath_.empty()) {
    // Bounded by the connection's call timeout; a compositor that is gone fails at once.
    sd_bus_call_method(bus_, kScreenCast, sessionPath_.c_str(), kCastSession, "Stop", nullptr, nullptr, "");
  }
  sd_bus_slot_unref(addedSlot_);
  sd_bus_slot_unref(closedSlot_);
  sd_bus_slot_unref(ownerSlot_);
  sd_bus_flush_close_unref(bus_);
}

int MutterVirtualCast::fd() const { return sd_bus_get_fd(bus_); }

short MutterVirtualCast::events() const {
  const int wanted = sd_bus_get_events(bus_);
  return static_cast<short>(wanted < 0 ? POLLIN : wanted);
}

int MutterVirtualCast::timeoutMs() const {
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(bus_, &until) < 0 || until == UINT64_MAX) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000U + now.tv_nsec / 1000U;
  return until <= nowUs ? 0 : static_cast<int>((until - nowUs + 999U) / 1000U);
}

bool MutterVirtualCast::process() {
  int processed = 0;
  while ((processed = sd_bus_process(bus_, nullptr)) > 0) {
  }
  if (processed < 0) ended_ = true;
  return ended_;
}

}  // namespace tavrel
