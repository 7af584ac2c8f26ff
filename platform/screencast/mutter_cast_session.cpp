#include "platform/screencast/mutter_cast_session.h"

#include <poll.h>
#include <time.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/dbus/bus_connection.h"

namespace tavrel {

namespace {

constexpr const char* kCastService = "org.gnome.Mutter.ScreenCast";
constexpr const char* kCastServicePath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kCastSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kCastStreamInterface = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kCastBusDaemon = "org.freedesktop.DBus";
// The bus daemon's word that kCastService changed hands, as one literal: built from the two
// names at run time, g++ 12 under ThreadSanitizer took the inlined concatenation for a read
// out of bounds (a false -Warray-bounds).
constexpr const char* kOwnerChangedRule =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.gnome.Mutter.ScreenCast'";

// A failed call's reply, freed with the scope.
struct CastCallError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~CastCallError() { sd_bus_error_free(&error); }
  bool named(const char* name) const { return error.name && std::strcmp(error.name, name) == 0; }
};

struct CastReply {
  sd_bus_message* message = nullptr;
  ~CastReply() { sd_bus_message_unref(message); }
};

// The path a reply of type "o" carries.
std::optional<std::string> castPathOf(sd_bus_message* reply) {
  const char* path = nullptr;
  if (sd_bus_message_read(reply, "o", &path) < 0 || !path) return std::nullopt;
  return std::string(path);
}

CastFailure castRefusal(std::string text) { return {CastFailure::Kind::refused, std::move(text)}; }

// A call that got no answer in time, or whose receiver is gone, is the compositor's absence;
// anything else is its refusal. A compositor without the method (an older one without virtual
// monitors) offers none of what it would do.
CastFailure castFailed(const char* step, const CastCallError& error, bool missingMethodAbsent = false) {
  const bool absent = error.named(SD_BUS_ERROR_SERVICE_UNKNOWN) || error.named(SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
                      error.named(SD_BUS_ERROR_NO_REPLY) || error.named(SD_BUS_ERROR_TIMEOUT) ||
                      error.named(SD_BUS_ERROR_DISCONNECTED) || error.named(SD_BUS_ERROR_UNKNOWN_OBJECT) ||
                      (missingMethodAbsent && error.named(SD_BUS_ERROR_UNKNOWN_METHOD));
  if (absent) {
    return {CastFailure::Kind::absent, std::string("The compositor's screen cast did not answer ") + step + "."};
  }
  return castRefusal(std::string("The compositor refused ") + step + ".");
}

constexpr const char* kSubscriptionRefused = "The session bus refused a signal subscription.";

}  // namespace

// Signals are taken only from the current owner of the name they claim to come from.
struct MutterCastSession::Handlers {
  static int onClosed(sd_bus_message* message, void* context, sd_bus_error* /*error*/) {
    auto* self = static_cast<MutterCastSession*>(context);
    if (self->ended_ || !isFromOwner(self->bus_, message, kCastService)) return 0;
    self->ended_ = CastFailure{CastFailure::Kind::ended, "The compositor closed the screen cast session."};
    return 0;
  }

  static int onStreamAdded(sd_bus_message* message, void* context, sd_bus_error* /*error*/) {
    auto* self = static_cast<MutterCastSession*>(context);
    std::uint32_t node = 0;
    if (self->nodeKnown_ || !isFromOwner(self->bus_, message, kCastService) ||
        sd_bus_message_read(message, "u", &node) < 0) {
      return 0;
    }
    self->nodeID_ = node;
    self->nodeKnown_ = true;
    return 0;
  }

  static int onOwnerChanged(sd_bus_message* message, void* context, sd_bus_error* /*error*/) {
    auto* self = static_cast<MutterCastSession*>(context);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (self->ended_ || !isFromOwner(self->bus_, message, kCastBusDaemon) ||
        sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0 || !name ||
        std::strcmp(name, kCastService) != 0) {
      return 0;
    }
    // Any change of owner ends the session: a new compositor knows nothing of it.
    self->ended_ = CastFailure{CastFailure::Kind::absent, "The compositor's screen cast went away."};
    return 0;
  }
};

bool MutterCastSession::answers(const std::string& busAddress) {
  sd_bus* bus = openBus(BusKind::session, busAddress);
  if (!bus) return false;
  std::int32_t version = 0;
  const bool answered = sd_bus_get_property_trivial(bus, kCastService, kCastServicePath, kCastService, "Version",
                                                    nullptr, 'i', &version) >= 0;
  sd_bus_flush_close_unref(bus);
  return answered;
}

std::expected<std::unique_ptr<MutterCastSession>, CastFailure> MutterCastSession::start(
    const Options& options, const std::atomic<bool>* cancelled, int wakeFd) {
  sd_bus* bus = openBus(BusKind::session, options.busAddress);
  if (!bus) return std::unexpected(CastFailure{CastFailure::Kind::absent, "The session bus could not be reached."});
  std::unique_ptr<MutterCastSession> session(new MutterCastSession(bus));
  if (auto failed = session->record(options)) return std::unexpected(*failed);

  // The node comes in a signal after Start has answered.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.nodeWaitSeconds);
  while (!session->nodeKnown_) {
    if (cancelled && *cancelled) {
      return std::unexpected(CastFailure{CastFailure::Kind::stopped, "The stream was stopped."});
    }
    if (auto ended = session->process()) return std::unexpected(*ended);
    if (session->nodeKnown_) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::unexpected(castRefusal("The compositor did not offer the screen cast's stream in time."));
    }
    int timeout = static_cast<int>(left.count()) + 1;
    const int busTimeout = session->timeoutMs();
    if (busTimeout >= 0 && busTimeout < timeout) timeout = busTimeout;
    pollfd fds[2] = {{session->fd(), session->events(), 0}, {wakeFd, POLLIN, 0}};
    ::poll(fds, wakeFd >= 0 ? 2 : 1, timeout);
    if (wakeFd >= 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t drained = 0;
      [[maybe_unused]] const auto got = ::read(wakeFd, &drained, sizeof drained);
    }
  }
  return session;
}

std::optional<CastFailure> MutterCastSession::record(const Options& options) {
  // Told before asking, so that the compositor's going away at any later point is seen.
  if (sd_bus_add_match(bus_, &ownerSlot_, kOwnerChangedRule, &Handlers::onOwnerChanged, this) < 0) {
    return castRefusal(kSubscriptionRefused);
  }

  CastReply created;
  CastCallError error;
  if (sd_bus_call_method(bus_, kCastService, kCastServicePath, kCastService, "CreateSession", &error.error,
                         &created.message, "a{sv}", 0) < 0) {
    return castFailed("a screen cast session", error);
  }
  auto session = castPathOf(created.message);
  if (!session) return castRefusal("The compositor answered no session.");
  sessionPath_ = *session;
  if (sd_bus_match_signal(bus_, &closedSlot_, nullptr, sessionPath_.c_str(), kCastSessionInterface, "Closed",
                          &Handlers::onClosed, this) < 0) {
    return castRefusal(kSubscriptionRefused);
  }

  CastReply recorded;
  CastCallError recordError;
  const auto cursor = static_cast<std::uint32_t>(options.cursor);
  if (options.connector.empty()) {
    if (sd_bus_call_method(bus_, kCastService, sessionPath_.c_str(), kCastSessionInterface, "RecordVirtual",
                           &recordError.error, &recorded.message, "a{sv}", 1, "cursor-mode", "u", cursor) < 0) {
      return castFailed("to record a virtual monitor", recordError, true);
    }
  } else if (sd_bus_call_method(bus_, kCastService, sessionPath_.c_str(), kCastSessionInterface, "RecordMonitor",
                                &recordError.error, &recorded.message, "sa{sv}", options.connector.c_str(), 1,
                                "cursor-mode", "u", cursor) < 0) {
    // The compositor answers a plain failure for a connector it has no monitor for.
    if (recordError.named(SD_BUS_ERROR_FAILED)) {
      return CastFailure{CastFailure::Kind::noMonitor, "The compositor has no monitor of that connector."};
    }
    return castFailed("to record the monitor", recordError);
  }
  auto stream = castPathOf(recorded.message);
  if (!stream) return castRefusal("The compositor answered no stream.");
  streamPath_ = *stream;
  if (sd_bus_match_signal(bus_, &addedSlot_, nullptr, streamPath_.c_str(), kCastStreamInterface, "PipeWireStreamAdded",
                          &Handlers::onStreamAdded, this) < 0) {
    return castRefusal(kSubscriptionRefused);
  }

  CastReply started;
  CastCallError startError;
  if (sd_bus_call_method(bus_, kCastService, sessionPath_.c_str(), kCastSessionInterface, "Start", &startError.error,
                         &started.message, "") < 0) {
    return castFailed("to start the screen cast", startError);
  }
  started_ = true;
  return std::nullopt;
}

MutterCastSession::~MutterCastSession() {
  if (started_ && !ended_ && !sessionPath_.empty()) {
    // Bounded by the connection's call timeout; a compositor that is gone fails at once.
    sd_bus_call_method(bus_, kCastService, sessionPath_.c_str(), kCastSessionInterface, "Stop", nullptr, nullptr, "");
  }
  sd_bus_slot_unref(addedSlot_);
  sd_bus_slot_unref(closedSlot_);
  sd_bus_slot_unref(ownerSlot_);
  sd_bus_flush_close_unref(bus_);
}

int MutterCastSession::fd() const { return sd_bus_get_fd(bus_); }

short MutterCastSession::events() const {
  const int wanted = sd_bus_get_events(bus_);
  return static_cast<short>(wanted < 0 ? POLLIN : wanted);
}

int MutterCastSession::timeoutMs() const {
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(bus_, &until) < 0 || until == UINT64_MAX) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000U + now.tv_nsec / 1000U;
  return until <= nowUs ? 0 : static_cast<int>((until - nowUs + 999U) / 1000U);
}

std::optional<CastFailure> MutterCastSession::process() {
  int processed = 0;
  while ((processed = sd_bus_process(bus_, nullptr)) > 0) {
  }
  if (processed < 0 && !ended_) {
    ended_ = CastFailure{CastFailure::Kind::absent, "The session bus connection was lost."};
  }
  if (!ended_ || endReported_) return std::nullopt;
  endReported_ = true;
  return ended_;
}

}  // namespace tavrel
