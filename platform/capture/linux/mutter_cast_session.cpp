#include "platform/capture/linux/mutter_cast_session.h"

#include <poll.h>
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
// The compositor's cursor modes of RecordMonitor.
constexpr std::uint32_t kCastCursorHidden = 0;
constexpr std::uint32_t kCastCursorEmbedded = 1;
constexpr std::uint32_t kCastCursorMetadata = 2;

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

// A call that got no answer in time, or whose receiver is gone, is the compositor's absence;
// anything else is its refusal.
bool castServiceAbsent(const CastCallError& error) {
  return error.named(SD_BUS_ERROR_SERVICE_UNKNOWN) || error.named(SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
         error.named(SD_BUS_ERROR_NO_REPLY) || error.named(SD_BUS_ERROR_TIMEOUT) ||
         error.named(SD_BUS_ERROR_DISCONNECTED) || error.named(SD_BUS_ERROR_UNKNOWN_OBJECT);
}

CaptureError castFailedToStart(const char* step, const CastCallError& error) {
  if (castServiceAbsent(error)) {
    return captureStreamError(kCaptureInterrupted,
                              std::string("The compositor's screen cast did not answer ") + step + ".");
  }
  return captureStreamError(kCaptureFailedToStart, std::string("The compositor refused ") + step + ".");
}

}  // namespace

// Signals are taken only from the current owner of the name they claim to come from.
struct MutterCastSession::Handlers {
  static int onClosed(sd_bus_message* message, void* context, sd_bus_error* /*error*/) {
    auto* self = static_cast<MutterCastSession*>(context);
    if (self->ended_ || !isFromOwner(self->bus_, message, kCastService)) return 0;
    self->ended_ = captureStreamError(kCaptureInterrupted, "The compositor closed the screen cast session.");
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
    self->ended_ = captureStreamError(kCaptureInterrupted, "The compositor's screen cast went away.");
    return 0;
  }
};

std::expected<std::unique_ptr<MutterCastSession>, CaptureError> MutterCastSession::start(
    const Options& options, const std::atomic<bool>& cancelled, int wakeFd) {
  sd_bus* bus = openBus(BusKind::session, options.busAddress);
  if (!bus) {
    return std::unexpected(captureStreamError(kCaptureInterrupted, "The session bus could not be reached."));
  }
  std::unique_ptr<MutterCastSession> session(new MutterCastSession(bus));
  if (auto failed = session->record(options)) return std::unexpected(*failed);

  // The node comes in a signal after Start has answered.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.nodeWaitSeconds);
  while (!session->nodeKnown_) {
    if (cancelled) return std::unexpected(captureStreamError(kCaptureFailedToStart, "The stream was stopped."));
    if (auto ended = session->process()) return std::unexpected(*ended);
    if (session->nodeKnown_) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::unexpected(
          captureStreamError(kCaptureFailedToStart, "The compositor did not offer the screen cast's stream in time."));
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

std::optional<CaptureError> MutterCastSession::record(const Options& options) {
  // Told before asking, so that the compositor's going away at any later point is seen.
  const std::string ownerRule = std::string("type='signal',sender='") + kCastBusDaemon +
                                "',interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + kCastService +
                                "'";
  if (sd_bus_add_match(bus_, &ownerSlot_, ownerRule.c_str(), &Handlers::onOwnerChanged, this) < 0) {
    return captureStreamError(kCaptureFailedToStart, "The session bus refused a signal subscription.");
  }

  CastReply created;
  CastCallError error;
  if (sd_bus_call_method(bus_, kCastService, kCastServicePath, kCastService, "CreateSession", &error.error,
                         &created.message, "a{sv}", 0) < 0) {
    return castFailedToStart("a screen cast session", error);
  }
  auto session = castPathOf(created.message);
  if (!session) return captureStreamError(kCaptureFailedToStart, "The compositor answered no session.");
  sessionPath_ = *session;
  if (sd_bus_match_signal(bus_, &closedSlot_, nullptr, sessionPath_.c_str(), kCastSessionInterface, "Closed",
                          &Handlers::onClosed, this) < 0) {
    return captureStreamError(kCaptureFailedToStart, "The session bus refused a signal subscription.");
  }

  CastReply recorded;
  CastCallError recordError;
  if (sd_bus_call_method(bus_, kCastService, sessionPath_.c_str(), kCastSessionInterface, "RecordMonitor",
                         &recordError.error, &recorded.message, "sa{sv}", options.connector.c_str(), 1, "cursor-mode",
                         "u", options.cursorMetadata ? kCastCursorMetadata
                         : options.embedCursor  ? kCastCursorEmbedded
                                                : kCastCursorHidden) < 0) {
    // The compositor answers a plain failure for a connector it has no monitor for.
    if (recordError.named(SD_BUS_ERROR_FAILED)) {
      return captureStreamError(kCaptureNoDisplay, "The compositor has no monitor of that connector.");
    }
    return castFailedToStart("to record the monitor", recordError);
  }
  auto stream = castPathOf(recorded.message);
  if (!stream) return captureStreamError(kCaptureFailedToStart, "The compositor answered no stream.");
  streamPath_ = *stream;
  if (sd_bus_match_signal(bus_, &addedSlot_, nullptr, streamPath_.c_str(), kCastStreamInterface, "PipeWireStreamAdded",
                          &Handlers::onStreamAdded, this) < 0) {
    return captureStreamError(kCaptureFailedToStart, "The session bus refused a signal subscription.");
  }

  CastReply started;
  CastCallError startError;
  if (sd_bus_call_method(bus_, kCastService, sessionPath_.c_str(), kCastSessionInterface, "Start", &startError.error,
                         &started.message, "") < 0) {
    return castFailedToStart("to start the screen cast", startError);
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

std::optional<CaptureError> MutterCastSession::process() {
  int processed = 0;
  while ((processed = sd_bus_process(bus_, nullptr)) > 0) {
  }
  if (processed < 0 && !ended_) {
    ended_ = captureStreamError(kCaptureInterrupted, "The session bus connection was lost.");
  }
  if (!ended_ || endReported_) return std::nullopt;
  endReported_ = true;
  return ended_;
}

}  // namespace tavrel
