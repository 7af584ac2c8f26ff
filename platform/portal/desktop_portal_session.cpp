#include "platform/portal/desktop_portal_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <fstream>

#include "platform/dbus/bus_connection.h"
#include "platform/portal/portal_results.h"
#include "platform/storage/atomic_file.h"
#include "platform/storage/storage_paths.h"

namespace tavrel {

namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kPortalRemote = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kPortalRequest = "org.freedesktop.portal.Request";
constexpr const char* kPortalSessionInterface = "org.freedesktop.portal.Session";

constexpr std::uint32_t kPortalMonitorSource = 1;
constexpr std::uint32_t kPortalCursorHidden = 1;
constexpr std::uint32_t kPortalCursorEmbedded = 2;
constexpr std::uint32_t kPortalKeyboardAndPointer = 3;
// Remembered until the person revokes it.
constexpr std::uint32_t kPortalPersistUntilRevoked = 2;
// A restore token is a short identifier; anything longer in the file is not one of ours.
constexpr std::size_t kPortalTokenMaxBytes = 512;

// A property of type "u" of the portal; none when it or the interface is missing.
std::optional<std::uint32_t> portalProperty(sd_bus* bus, const char* interface, const char* name) {
  return readUintProperty(bus, kPortalService, kPortalPath, interface, name);
}

bool portalCallGone(int result, const sd_bus_error& error) {
  if (sd_bus_error_is_set(&error)) {
    return sd_bus_error_has_names(&error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER,
                                  SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_DISCONNECTED, SD_BUS_ERROR_TIMEOUT,
                                  SD_BUS_ERROR_UNKNOWN_OBJECT);
  }
  return result == -ENOTCONN || result == -ECONNRESET || result == -ETIMEDOUT || result == -EPIPE;
}

}  // namespace

PortalWake::PortalWake() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PortalWake::~PortalWake() {
  if (fd >= 0) ::close(fd);
}

void PortalWake::signal() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}

void PortalWake::drain() const {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto got = ::read(fd, &count, sizeof count);
}

struct DesktopPortalSession::Handlers {
  static int onCallReply(sd_bus_message* reply, void* context, sd_bus_error* /*error*/) {
    auto* self = static_cast<DesktopPortalSession*>(context);
    sd_bus_slot_unref(self->callSlot_);
    self->callSlot_ = nullptr;
    if (self->snapshot_.state != State::starting) return 0;
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
      const std::string name = error->name ? error->name : "";
      self->endLocked(State::failed, "The desktop portal refused to share the screen (" + name + ").");
      return 0;
    }
    const char* handle = nullptr;
    if (sd_bus_message_read(reply, "o", &handle) < 0 || !handle) {
      self->endLocked(State::failed, "The desktop portal answered no request.");
      return 0;
    }
    // An older portal names its request itself: its answer comes there.
    if (self->requestPath_ != handle) {
      self->requestPath_ = handle;
      sd_bus_slot_unref(self->responseSlot_);
      self->responseSlot_ = nullptr;
      if (sd_bus_match_signal(self->bus_, &self->responseSlot_, kPortalService, handle, kPortalRequest, "Response",
                              &Handlers::onResponse, self) < 0) {
        self->endLocked(State::failed, "The session bus refused a signal subscription.");
      }
    }
    return 0;
  }

  static int onResponse(sd_bus_message* message, void* context, sd_bus_error* /*error*/) {
    auto* self = static_cast<DesktopPortalSession*>(context);
    const char* path = sd_bus_message_get_path(message);
    std::uint32_t code = 2;
    if (self->snapshot_.state != State::starting || !path || self->requestPath_ != path ||
        sd_bus_message_read(message, "u", &code) < 0) {
      return 0;
    }
    self->answerLocked(self->pendingStep_, code, message);
    return 0;
  }

  static int onClosed(sd_bus_message* message, void* context, sd_bus_error* /*error*/) {
    auto* self = static_cast<DesktopPortalSession*>(context);
    const char* path = sd_bus_message_get_path(message);
    if (!path || self->sessionPath_ != path) return 0;
    // Closed by the portal: nothing of ours is left to close. The person may have stopped the
    // sharing: the next session asks again rather than restoring this one's grant.
    self->sessionPath_.clear();
    self->askNext_ = true;
    self->endLocked(State::idle, "The desktop ended the screen-sharing session.");
    return 0;
  }

  static int onOwnerChanged(sd_bus_message* message, void* context, sd_bus_error* /*error*/) {
    auto* self = static_cast<DesktopPortalSession*>(context);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0 || !name ||
        std::strcmp(name, kPortalService) != 0) {
      return 0;
    }
    if (self->snapshot_.state == State::starting || self->snapshot_.state == State::started) {
      // A new portal knows nothing of the old one's session.
      self->sessionPath_.clear();
      self->requestPath_.clear();
      self->endLocked(State::idle, "The desktop portal went away.");
    }
    return 0;
  }
};

std::shared_ptr<DesktopPortalSession> DesktopPortalSession::open(Options options) {
  sd_bus* bus = openBus(BusKind::session, options.busAddress, options.callSeconds);
  if (!bus) return nullptr;
  PortalOffer offer;
  const auto sources = portalProperty(bus, kPortalCast, "AvailableSourceTypes");
  if (!sources || (*sources & kPortalMonitorSource) == 0) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  offer.sourceTypes = *sources;
  offer.castVersion = portalProperty(bus, kPortalCast, "version").value_or(1);
  offer.cursorModes = portalProperty(bus, kPortalCast, "AvailableCursorModes").value_or(0);
  offer.remoteVersion = portalProperty(bus, kPortalRemote, "version").value_or(0);
  offer.deviceTypes = offer.remoteVersion > 0 ? portalProperty(bus, kPortalRemote, "AvailableDeviceTypes").value_or(0) : 0;
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  std::shared_ptr<DesktopPortalSession> session(new DesktopPortalSession(std::move(options), bus, offer, wakeFd));
  session->worker_ = std::thread([raw = session.get()] { raw->run(); });
  return session;
}

DesktopPortalSession::DesktopPortalSession(Options options, sd_bus* bus, PortalOffer offer, int wakeFd)
    : options_(std::move(options)), offer_(offer), wakeFd_(wakeFd), bus_(bus) {
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(bus_, &unique) >= 0 && unique) {
    // ":1.42" is "1_42" in a request's path.
    sender_ = unique + (unique[0] == ':' ? 1 : 0);
    for (char& c : sender_) {
      if (c == '.') c = '_';
    }
  }
  const std::string ownerRule =
      std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                  "member='NameOwnerChanged',arg0='") +
      kPortalService + "'";
  sd_bus_add_match(bus_, &ownerSlot_, ownerRule.c_str(), &Handlers::onOwnerChanged, this);
}

DesktopPortalSession::~DesktopPortalSession() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
    dropRequestLocked();
    closeSessionLocked();
    sd_bus_flush(bus_);
  }
  wake();
  if (worker_.joinable()) worker_.join();
  sd_bus_slot_unref(closedSlot_);
  sd_bus_slot_unref(ownerSlot_);
  sd_bus_flush_close_unref(bus_);
  ::close(wakeFd_);
}

void DesktopPortalSession::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

void DesktopPortalSession::start(bool askAgain) {
  {
    std::lock_guard lock(mutex_);
    const State state = snapshot_.state;
    if (quitting_ || state == State::starting || state == State::started) return;
    if (state == State::declined && !askAgain) return;
    beginLocked();
  }
  wake();
}

DesktopPortalSession::Snapshot DesktopPortalSession::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

DesktopPortalSession::Snapshot DesktopPortalSession::awaitSettled(double seconds, const std::function<bool()>& stop,
                                                                  int wake) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                               std::chrono::duration<double>(seconds));
  if (wake < 0) {
    std::unique_lock lock(mutex_);
    settled_.wait_until(lock, deadline, [&] { return snapshot_.state != State::starting || (stop && stop()); });
    return snapshot_;
  }
  // Woken by the caller's eventfd or by a change of ours, told through a watcher of our own.
  const auto changes = std::make_shared<PortalWake>();
  if (changes->fd < 0) return snapshot();
  const std::uint64_t token = watch([changes] { changes->signal(); });
  Snapshot now = snapshot();
  while (now.state == State::starting && !(stop && stop())) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd fds[2] = {{changes->fd, POLLIN, 0}, {wake, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(left) + 1);
    if (fds[0].revents & POLLIN) changes->drain();
    if (fds[1].revents & POLLIN) {
      std::uint64_t drained = 0;
      [[maybe_unused]] const auto got = ::read(wake, &drained, sizeof drained);
    }
    now = snapshot();
  }
  unwatch(token);
  return now;
}

std::uint64_t DesktopPortalSession::watch(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  const std::uint64_t token = nextWatcher_++;
  watchers_[token] = std::make_shared<std::function<void()>>(std::move(handler));
  return token;
}

void DesktopPortalSession::unwatch(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  watchers_.erase(token);
}

void DesktopPortalSession::run() {
  for (;;) {
    std::vector<std::shared_ptr<std::function<void()>>> tell;
    int timeout = -1;
    {
      std::lock_guard lock(mutex_);
      if (quitting_) return;
      int processed = 0;
      while ((processed = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (processed < 0 && sd_bus_is_open(bus_) <= 0 &&
          (snapshot_.state == State::starting || snapshot_.state == State::started)) {
        sessionPath_.clear();
        requestPath_.clear();
        endLocked(State::idle, "The session bus connection was lost.");
      }
      const auto now = std::chrono::steady_clock::now();
      if (answerDeadline_ && now >= *answerDeadline_) {
        // Closing the request takes its dialog down.
        endLocked(State::failed, "Nobody answered the desktop's screen-sharing dialog in time.");
      }
      if (changed_) {
        changed_ = false;
        settled_.notify_all();
        for (const auto& [token, handler] : watchers_) tell.push_back(handler);
      }
      timeout = processBus(bus_);
      if (answerDeadline_) {
        const auto due =
            std::chrono::duration_cast<std::chrono::milliseconds>(*answerDeadline_ - now).count() + 1;
        if (timeout < 0 || due < timeout) timeout = static_cast<int>(std::max<long long>(due, 0));
      }
    }
    for (const auto& handler : tell) (*handler)();
    if (!tell.empty()) continue;
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(POLLIN), 0}, {wakeFd_, POLLIN, 0}};
    {
      std::lock_guard lock(mutex_);
      const int events = sd_bus_get_events(bus_);
      fds[0].events = static_cast<short>(events < 0 ? POLLIN : events);
    }
    ::poll(fds, 2, timeout);
    if (fds[1].revents & POLLIN) {
      std::uint64_t drained = 0;
      [[maybe_unused]] const auto got = ::read(wakeFd_, &drained, sizeof drained);
    }
  }
}

void DesktopPortalSession::changedLocked() { changed_ = true; }

void DesktopPortalSession::beginLocked() {
  dropRequestLocked();
  closeSessionLocked();
  snapshot_.state = State::starting;
  snapshot_.streams.clear();
  snapshot_.input = false;
  snapshot_.why.clear();
  ++snapshot_.generation;
  changedLocked();
  requestLocked(Step::createSession);
}

void DesktopPortalSession::requestLocked(Step step) {
  dropRequestLocked();
  const std::string token = "tavrel" + std::to_string(++requestCount_);
  requestPath_ = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
  pendingStep_ = step;
  // Subscribed before asking: the answer may come before the call's reply.
  if (sd_bus_match_signal(bus_, &responseSlot_, kPortalService, requestPath_.c_str(), kPortalRequest, "Response",
                          &Handlers::onResponse, this) < 0) {
    endLocked(State::failed, "The session bus refused a signal subscription.");
    return;
  }
  const bool remote = offersInput();
  const char* interface = kPortalCast;
  const char* member = "CreateSession";
  switch (step) {
    case Step::createSession:
      interface = remote ? kPortalRemote : kPortalCast;
      break;
    case Step::selectDevices:
      interface = kPortalRemote;
      member = "SelectDevices";
      break;
    case Step::selectSources:
      member = "SelectSources";
      break;
    case Step::start:
      interface = remote ? kPortalRemote : kPortalCast;
      member = "Start";
      break;
  }
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(bus_, &call, kPortalService, kPortalPath, interface, member) < 0) {
    endLocked(State::failed, "The desktop portal could not be asked.");
    return;
  }
  int r = 0;
  if (step != Step::createSession) r = sd_bus_message_append(call, "o", sessionPath_.c_str());
  if (r >= 0 && step == Step::start) r = sd_bus_message_append(call, "s", "");
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(call, "{sv}", "handle_token", "s", token.c_str());
  // The restore token goes with the step that chooses what is shared: the devices of a remote
  // desktop session, the sources of a screen cast alone.
  const bool remembers = remote ? (step == Step::selectDevices && offer_.remoteVersion >= 2)
                                : (step == Step::selectSources && offer_.castVersion >= 4);
  if (r >= 0 && step == Step::createSession) {
    r = sd_bus_message_append(call, "{sv}", "session_handle_token", "s", ("tavrel" + std::to_string(requestCount_)).c_str());
  }
  if (r >= 0 && step == Step::selectDevices) {
    r = sd_bus_message_append(call, "{sv}", "types", "u", offer_.deviceTypes & kPortalKeyboardAndPointer);
  }
  if (r >= 0 && step == Step::selectSources) {
    r = sd_bus_message_append(call, "{sv}", "types", "u", kPortalMonitorSource);
    if (r >= 0) r = sd_bus_message_append(call, "{sv}", "multiple", "b", 1);
    // The pointer drawn into the pictures where the desktop can; else left out.
    const std::uint32_t cursor = (offer_.cursorModes & kPortalCursorEmbedded) ? kPortalCursorEmbedded
                                 : (offer_.cursorModes & kPortalCursorHidden) ? kPortalCursorHidden
                                                                                : 0;
    if (r >= 0 && cursor != 0) r = sd_bus_message_append(call, "{sv}", "cursor_mode", "u", cursor);
  }
  if (r >= 0 && remembers) {
    r = sd_bus_message_append(call, "{sv}", "persist_mode", "u", kPortalPersistUntilRevoked);
    if (const auto restore = askNext_ ? std::nullopt : readToken(); r >= 0 && restore) {
      r = sd_bus_message_append(call, "{sv}", "restore_token", "s", restore->c_str());
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(call);
  if (r >= 0) {
    r = sd_bus_call_async(bus_, &callSlot_, call, &Handlers::onCallReply, this,
                          static_cast<std::uint64_t>(options_.callSeconds * 1e6));
  }
  sd_bus_message_unref(call);
  if (r < 0) {
    endLocked(State::failed, "The desktop portal could not be asked.");
    return;
  }
  answerDeadline_ = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(options_.answerSeconds));
}

void DesktopPortalSession::answerLocked(Step step, std::uint32_t code, sd_bus_message* results) {
  sd_bus_slot_unref(responseSlot_);
  responseSlot_ = nullptr;
  requestPath_.clear();
  answerDeadline_.reset();
  if (code == 1) {
    endLocked(State::declined, "The person at this computer did not allow sharing its screen.");
    return;
  }
  if (code != 0) {
    endLocked(State::failed, "The desktop could not start sharing its screen.");
    return;
  }
  const PortalResults read = PortalResults::read(results);
  const std::string& sessionHandle = read.sessionHandle;

  switch (step) {
    case Step::createSession:
      if (sessionHandle.empty()) {
        endLocked(State::failed, "The desktop portal answered no session.");
        return;
      }
      sessionPath_ = sessionHandle;
      sd_bus_slot_unref(closedSlot_);
      closedSlot_ = nullptr;
      if (sd_bus_match_signal(bus_, &closedSlot_, kPortalService, sessionPath_.c_str(), kPortalSessionInterface,
                              "Closed", &Handlers::onClosed, this) < 0) {
        endLocked(State::failed, "The session bus refused a signal subscription.");
        return;
      }
      requestLocked(offersInput() ? Step::selectDevices : Step::selectSources);
      return;
    case Step::selectDevices:
      requestLocked(Step::selectSources);
      return;
    case Step::selectSources:
      requestLocked(Step::start);
      return;
    case Step::start:
      break;
  }
  if (read.streams.empty()) {
    endLocked(State::failed, "The desktop shared no monitor.");
    return;
  }
  if (!read.restoreToken.empty()) storeToken(read.restoreToken);
  askNext_ = false;
  snapshot_.state = State::started;
  snapshot_.streams.clear();
  for (const PortalResults::Stream& stream : read.streams) {
    snapshot_.streams.push_back({.displayID = displayIDFor(stream.key), .node = stream.node, .frame = stream.frame});
  }
  snapshot_.input = offersInput() && (read.devices & kPortalKeyboardAndPointer) != 0;
  snapshot_.why.clear();
  changedLocked();
}

DisplayID DesktopPortalSession::displayIDFor(const std::string& key) {
  auto [it, added] = displayIDs_.try_emplace(key, nextDisplayID_);
  if (added) ++nextDisplayID_;
  return it->second;
}

void DesktopPortalSession::endLocked(State state, std::string why) {
  dropRequestLocked();
  if (state != State::idle) closeSessionLocked();
  sessionPath_.clear();
  snapshot_.state = state;
  snapshot_.streams.clear();
  snapshot_.input = false;
  snapshot_.why = std::move(why);
  changedLocked();
}

void DesktopPortalSession::closeSessionLocked() {
  if (sessionPath_.empty()) return;
  sd_bus_call_method_async(bus_, nullptr, kPortalService, sessionPath_.c_str(), kPortalSessionInterface, "Close",
                           nullptr, nullptr, "");
  sessionPath_.clear();
  sd_bus_slot_unref(closedSlot_);
  closedSlot_ = nullptr;
}

void DesktopPortalSession::dropRequestLocked() {
  // A request still waiting for its answer is closed: its dialog goes away.
  if (!requestPath_.empty() && responseSlot_) {
    sd_bus_call_method_async(bus_, nullptr, kPortalService, requestPath_.c_str(), kPortalRequest, "Close", nullptr,
                             nullptr, "");
  }
  sd_bus_slot_unref(responseSlot_);
  responseSlot_ = nullptr;
  sd_bus_slot_unref(callSlot_);
  callSlot_ = nullptr;
  requestPath_.clear();
  answerDeadline_.reset();
}

int DesktopPortalSession::openPipeWireRemote() {
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    if (snapshot_.state != State::started || sessionPath_.empty()) return -1;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_call_method(bus_, kPortalService, kPortalPath, kPortalCast, "OpenPipeWireRemote", &error, &reply,
                           "oa{sv}", sessionPath_.c_str(), 0) >= 0) {
      int owned = -1;
      // The message owns its descriptor: ours is a copy.
      if (sd_bus_message_read(reply, "h", &owned) >= 0 && owned >= 0) fd = ::fcntl(owned, F_DUPFD_CLOEXEC, 3);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
  // What the call's wait read is the worker's to dispatch.
  wake();
  return fd;
}

DesktopPortalSession::Sent DesktopPortalSession::notify(const char* member, const char* signature, ...) {
  Sent sent = Sent::sent;
  {
    std::lock_guard lock(mutex_);
    if (snapshot_.state != State::started || !snapshot_.input || sessionPath_.empty()) return Sent::gone;
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus_, &call, kPortalService, kPortalPath, kPortalRemote, member) < 0) {
      return Sent::refused;
    }
    int r = sd_bus_message_append(call, "oa{sv}", sessionPath_.c_str(), 0);
    va_list arguments;
    va_start(arguments, signature);
    if (r >= 0) r = sd_bus_message_appendv(call, signature, arguments);
    va_end(arguments);
    if (r < 0) {
      sd_bus_message_unref(call);
      return Sent::refused;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int result = sd_bus_call(bus_, call, 0, &error, &reply);
    if (result < 0) sent = portalCallGone(result, error) ? Sent::gone : Sent::refused;
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
  }
  wake();
  return sent;
}

DesktopPortalSession::Sent DesktopPortalSession::pointerMotionAbsolute(std::uint32_t node, double x, double y) {
  return notify("NotifyPointerMotionAbsolute", "udd", node, x, y);
}

DesktopPortalSession::Sent DesktopPortalSession::pointerButton(std::int32_t evdevButton, bool pressed) {
  return notify("NotifyPointerButton", "iu", evdevButton, static_cast<std::uint32_t>(pressed));
}

DesktopPortalSession::Sent DesktopPortalSession::pointerAxis(double dx, double dy, bool finish) {
  // The options carry "finish"; notify() sends none, so the axis call is built here.
  Sent sent = Sent::sent;
  {
    std::lock_guard lock(mutex_);
    if (snapshot_.state != State::started || !snapshot_.input || sessionPath_.empty()) return Sent::gone;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int result = sd_bus_call_method(bus_, kPortalService, kPortalPath, kPortalRemote, "NotifyPointerAxis", &error,
                                          &reply, "oa{sv}dd", sessionPath_.c_str(), 1, "finish", "b",
                                          static_cast<int>(finish), dx, dy);
    if (result < 0) sent = portalCallGone(result, error) ? Sent::gone : Sent::refused;
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
  wake();
  return sent;
}

DesktopPortalSession::Sent DesktopPortalSession::pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) {
  return notify("NotifyPointerAxisDiscrete", "ui", axis, steps);
}

DesktopPortalSession::Sent DesktopPortalSession::keyboardKeycode(std::int32_t evdevCode, bool pressed) {
  return notify("NotifyKeyboardKeycode", "iu", evdevCode, static_cast<std::uint32_t>(pressed));
}

DesktopPortalSession::Sent DesktopPortalSession::keyboardKeysym(std::int32_t keysym, bool pressed) {
  return notify("NotifyKeyboardKeysym", "iu", keysym, static_cast<std::uint32_t>(pressed));
}

bool DesktopPortalSession::ping() {
  bool answered = false;
  {
    std::lock_guard lock(mutex_);
    sd_bus_message* reply = nullptr;
    answered = sd_bus_call_method(bus_, kPortalService, kPortalPath, "org.freedesktop.DBus.Peer", "Ping", nullptr,
                                  &reply, "") >= 0;
    sd_bus_message_unref(reply);
  }
  wake();
  return answered;
}

std::optional<std::string> DesktopPortalSession::readToken() const {
  if (options_.tokenFile.empty()) return std::nullopt;
  std::ifstream in(options_.tokenFile, std::ios::binary);
  std::string token;
  if (!in || !std::getline(in, token) || token.empty() || token.size() > kPortalTokenMaxBytes) return std::nullopt;
  for (const unsigned char c : token) {
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  }
  return token;
}

void DesktopPortalSession::storeToken(const std::string& token) const {
  if (options_.tokenFile.empty() || token.size() > kPortalTokenMaxBytes) return;
  StoragePaths::ensureDirectory(options_.tokenFile.parent_path());
  const std::string line = token + "\n";
  (void)AtomicFile::write(options_.tokenFile, asBytes(line), 0600);
}

}  // namespace tavrel
