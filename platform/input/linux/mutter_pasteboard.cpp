#include "platform/input/linux/mutter_pasteboard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <expected>
#include <future>
#include <list>
#include <map>

#include "platform/dbus/bus_connection.h"

namespace tavrel {
namespace {

constexpr const char* kRdBus = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRdPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRdSession = "org.gnome.Mutter.RemoteDesktop.Session";

// What another program may advertise: more or longer names are not kept.
constexpr std::size_t kMaxOfferedClipboardTypes = 64;
constexpr std::size_t kMaxClipboardTypeLength = 256;
// What an emptied clipboard of ours offers: a type no program reads.
constexpr const char* kClipboardClearedType = "application/x-tavrel-cleared";
constexpr std::size_t kClipboardChunk = 64 * 1024;

// The names text is offered under, the first being ours; reads ask for the first one offered
// of the first three.
constexpr std::string_view kTextOffers[] = {Pasteboard::textType, "UTF8_STRING", "text/plain", "STRING", "TEXT"};
constexpr std::size_t kTextReads = 3;

bool isClipboardTextType(std::string_view type) {
  return std::find(std::begin(kTextOffers), std::end(kTextOffers), type) != std::end(kTextOffers);
}

// The session is gone (the compositor ended or closed it, or the bus went away), as opposed to
// the compositor refusing one call.
bool clipboardSessionIsGone(int result, const sd_bus_error& error) {
  if (sd_bus_error_is_set(&error)) {
    return sd_bus_error_has_names(&error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER,
                                  SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_DISCONNECTED, SD_BUS_ERROR_TIMEOUT,
                                  SD_BUS_ERROR_UNKNOWN_OBJECT, SD_BUS_ERROR_UNKNOWN_INTERFACE,
                                  SD_BUS_ERROR_UNKNOWN_METHOD);
  }
  return result == -ENOTCONN || result == -ECONNRESET || result == -ETIMEDOUT || result == -EPIPE ||
         result == -ESHUTDOWN || result == -EHOSTUNREACH;
}

// A write into a pipe whose reader left raises SIGPIPE for the writing thread, which keeps it
// blocked; the pending signal is taken so that it never reaches the process.
void takePendingBrokenPipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec now{0, 0};
  while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
  }
}

}  // namespace

struct MutterPasteboard::Server {
  using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
  struct Command {
    std::function<bool(Server&)> body;
    std::promise<bool> done;
  };
  struct Request {
    std::string mimeType;
    std::uint32_t serial = 0;
  };
  struct Transfer {
    std::uint32_t serial = 0;
    int fd = -1;
    Bytes data;
    std::size_t offset = 0;
  };
  enum class CallFailure : std::uint8_t { refused, gone };

  std::string busAddress;
  int wake = -1;
  std::atomic<bool> stopping{false};
  std::promise<bool> ready;
  std::mutex mutex;
  std::deque<Command> commands;
  bool serving = false;  // under `mutex`
  std::atomic<std::int64_t> changeCount{0};

  // Serving thread only.
  sd_bus* bus = nullptr;
  sd_bus_slot* nameWatch = nullptr;
  std::string sessionPath;
  std::vector<sd_bus_slot*> sessionSlots;
  // Set by the session's Closed notice or the compositor's name changing hands.
  bool sessionLost = false;
  // Owner notices of the state a new session starts in are not changes.
  bool counting = false;
  // Whether the clipboard is ours, as the owner notices say.
  bool owner = false;
  // While the notices that came before the answer to an offer are taken in: a notice of
  // another owner among them is older than the offer and does not take its content away.
  bool offering = false;
  std::map<std::string, Bytes, std::less<>> items;
  // What another owner advertises.
  std::vector<std::string> offered;
  // What was offered before the last notice of the clipboard emptying, when that was the last.
  std::optional<std::vector<std::string>> emptiedFrom;
  std::vector<Request> requests;
  std::list<Transfer> transfers;

  void serve();
  void stop();
  bool ensureSession();
  bool startSession();
  void dropSession(bool stopIt);
  std::expected<sd_bus_message*, CallFailure> call(const char* member, const char* signature = nullptr, ...);
  // A round trip to the compositor.
  bool ping();
  bool owns() const { return owner; }

  void noteOwner(sd_bus_message* message);
  void answerRequests();
  void finishTransfer(std::list<Transfer>::iterator it, bool success);
  void writeTransfers();
  bool offer();
  // Asks the compositor for another owner's content under `mimeType`: the pipe's read end.
  int readPipe(const std::string& mimeType);
  std::optional<std::string> firstOffered(const std::vector<std::string_view>& mimeTypes) const;

  static int onOwnerChanged(sd_bus_message* message, void* server, sd_bus_error*);
  static int onTransfer(sd_bus_message* message, void* server, sd_bus_error*);
  static int onClosed(sd_bus_message* message, void* server, sd_bus_error*);
  static int onNameOwnerChanged(sd_bus_message* message, void* server, sd_bus_error*);
};

std::expected<sd_bus_message*, MutterPasteboard::Server::CallFailure> MutterPasteboard::Server::call(
    const char* member, const char* signature, ...) {
  if (!bus || sessionPath.empty()) return std::unexpected(CallFailure::gone);
  sd_bus_message* message = nullptr;
  if (sd_bus_message_new_method_call(bus, &message, kRdBus, sessionPath.c_str(), kRdSession, member) < 0) {
    return std::unexpected(CallFailure::refused);
  }
  sd_bus_message_set_auto_start(message, 0);
  if (signature) {
    va_list arguments;
    va_start(arguments, signature);
    const int appended = sd_bus_message_appendv(message, signature, arguments);
    va_end(arguments);
    if (appended < 0) {
      sd_bus_message_unref(message);
      return std::unexpected(CallFailure::refused);
    }
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int result = sd_bus_call(bus, message, 0, &error, &reply);
  sd_bus_message_unref(message);
  if (result >= 0) return reply;
  const bool gone = clipboardSessionIsGone(result, error);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  if (gone) sessionLost = true;
  return std::unexpected(gone ? CallFailure::gone : CallFailure::refused);
}

int MutterPasteboard::Server::onOwnerChanged(sd_bus_message* message, void* server, sd_bus_error*) {
  if (isFromOwner(sd_bus_message_get_bus(message), message, kRdBus)) {
    static_cast<Server*>(server)->noteOwner(message);
  }
  return 0;
}

int MutterPasteboard::Server::onTransfer(sd_bus_message* message, void* server, sd_bus_error*) {
  if (!isFromOwner(sd_bus_message_get_bus(message), message, kRdBus)) return 0;
  const char* mimeType = nullptr;
  std::uint32_t serial = 0;
  if (sd_bus_message_read(message, "su", &mimeType, &serial) < 0 || !mimeType) return 0;
  auto& self = *static_cast<Server*>(server);
  // Answered from the serving loop, once the messages dispatched with this one are taken in.
  self.requests.push_back(Request{mimeType, serial});
  return 0;
}

int MutterPasteboard::Server::onClosed(sd_bus_message* message, void* server, sd_bus_error*) {
  if (isFromOwner(sd_bus_message_get_bus(message), message, kRdBus)) {
    static_cast<Server*>(server)->sessionLost = true;
  }
  return 0;
}

int MutterPasteboard::Server::onNameOwnerChanged(sd_bus_message* message, void* server, sd_bus_error*) {
  // Only the bus itself sends as org.freedesktop.DBus.
  const char* sender = sd_bus_message_get_sender(message);
  const char* name = nullptr;
  if (!sender || std::strcmp(sender, "org.freedesktop.DBus") != 0) return 0;
  if (sd_bus_message_read(message, "s", &name) < 0 || !name || std::strcmp(name, kRdBus) != 0) return 0;
  // A session belongs to the compositor that made it: a new owner of the name has none of ours.
  static_cast<Server*>(server)->sessionLost = true;
  return 0;
}

void MutterPasteboard::Server::noteOwner(sd_bus_message* message) {
  std::optional<std::vector<std::string>> types;
  bool sessionIsOwner = false;
  if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return;
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* key = nullptr;
    char kind = 0;
    const char* contents = nullptr;
    if (sd_bus_message_read(message, "s", &key) < 0 || !key ||
        sd_bus_message_peek_type(message, &kind, &contents) < 0 || !contents) {
      return;
    }
    const std::string_view name = key;
    const std::string_view signature = contents;
    if (name == "mime-types" && (signature == "as" || signature == "(as)")) {
      // Version 43 sends the list inside a structure.
      const bool wrapped = signature == "(as)";
      if (sd_bus_message_enter_container(message, 'v', contents) < 0 ||
          (wrapped && sd_bus_message_enter_container(message, 'r', "as") < 0) ||
          sd_bus_message_enter_container(message, 'a', "s") < 0) {
        return;
      }
      types.emplace();
      const char* type = nullptr;
      while (sd_bus_message_read(message, "s", &type) > 0) {
        if (!type || types->size() >= kMaxOfferedClipboardTypes) continue;
        const std::string_view text = type;
        if (!text.empty() && text.size() <= kMaxClipboardTypeLength) types->emplace_back(text);
      }
      sd_bus_message_exit_container(message);
      if (wrapped) sd_bus_message_exit_container(message);
      sd_bus_message_exit_container(message);
    } else if (name == "session-is-owner" && signature == "b") {
      int value = 0;
      if (sd_bus_message_read(message, "v", "b", &value) < 0) return;
      sessionIsOwner = value != 0;
    } else if (sd_bus_message_skip(message, "v") < 0) {
      return;
    }
    sd_bus_message_exit_container(message);
  }
  sd_bus_message_exit_container(message);

  std::optional<std::vector<std::string>> emptied;
  emptied.swap(emptiedFrom);
  if (sessionIsOwner) {
    owner = true;
    offered.clear();
    return;
  }
  if (!types) {
    // The clipboard emptying is no new content.
    emptiedFrom = std::move(offered);
    offered.clear();
  } else {
    // When the owner lets go, the compositor puts its copy of one of the owner's text types
    // there at once: the same content, not a copy of anybody's.
    const bool compositorsCopy = emptied && types->size() == 1 &&
                                 std::find(emptied->begin(), emptied->end(), types->front()) != emptied->end();
    if (counting && !compositorsCopy) ++changeCount;
    offered = std::move(*types);
  }
  if (offering) return;
  owner = false;
  items.clear();
}

void MutterPasteboard::Server::finishTransfer(std::list<Transfer>::iterator it, bool success) {
  // The reader sees the end of the content when the pipe closes.
  if (it->fd >= 0) ::close(it->fd);
  const std::uint32_t serial = it->serial;
  transfers.erase(it);
  if (auto reply = call("SelectionWriteDone", "ub", serial, static_cast<int>(success))) sd_bus_message_unref(*reply);
}

void MutterPasteboard::Server::answerRequests() {
  std::vector<Request> pending;
  pending.swap(requests);
  for (const auto& request : pending) {
    auto found = items.find(isClipboardTextType(request.mimeType) ? std::string_view(textType) : request.mimeType);
    if (found == items.end()) {
      if (auto reply = call("SelectionWriteDone", "ub", request.serial, 0)) sd_bus_message_unref(*reply);
      continue;
    }
    auto reply = call("SelectionWrite", "u", request.serial);
    if (!reply) continue;
    int received = -1;
    int fd = -1;
    if (sd_bus_message_read(*reply, "h", &received) >= 0 && received >= 0) {
      fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
    }
    sd_bus_message_unref(*reply);
    if (fd < 0) {
      if (auto done = call("SelectionWriteDone", "ub", request.serial, 0)) sd_bus_message_unref(*done);
      continue;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A reader that never reads leaves at most a few transfers behind.
    if (transfers.size() >= maxTransfers) finishTransfer(transfers.begin(), false);
    transfers.push_back(Transfer{request.serial, fd, found->second, 0});
  }
}

void MutterPasteboard::Server::writeTransfers() {
  for (auto it = transfers.begin(); it != transfers.end();) {
    auto current = it++;
    bool failed = false;
    while (current->offset < current->data->size()) {
      const std::size_t length = std::min(kClipboardChunk, current->data->size() - current->offset);
      const ssize_t written = ::write(current->fd, current->data->data() + current->offset, length);
      if (written > 0) {
        current->offset += static_cast<std::size_t>(written);
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && errno == EAGAIN) break;
      if (written < 0 && errno == EPIPE) takePendingBrokenPipe();
      failed = true;
      break;
    }
    if (failed) {
      finishTransfer(current, false);
    } else if (current->offset == current->data->size()) {
      finishTransfer(current, true);
    }
  }
}

bool MutterPasteboard::Server::offer() {
  sd_bus_message* message = nullptr;
  if (!bus || sessionPath.empty() ||
      sd_bus_message_new_method_call(bus, &message, kRdBus, sessionPath.c_str(), kRdSession, "SetSelection") < 0) {
    return false;
  }
  sd_bus_message_set_auto_start(message, 0);
  bool built = sd_bus_message_open_container(message, 'a', "{sv}") >= 0 &&
               sd_bus_message_open_container(message, 'e', "sv") >= 0 &&
               sd_bus_message_append(message, "s", "mime-types") >= 0 &&
               sd_bus_message_open_container(message, 'v', "as") >= 0 &&
               sd_bus_message_open_container(message, 'a', "s") >= 0;
  // Nothing to offer still takes the clipboard over: the compositor would put its copy of the
  // old content back on a clipboard let go.
  if (items.empty()) built = built && sd_bus_message_append(message, "s", kClipboardClearedType) >= 0;
  for (const auto& [type, bytes] : items) {
    if (!built) break;
    if (type == textType) {
      for (auto text : kTextOffers) {
        built = built && sd_bus_message_append(message, "s", std::string(text).c_str()) >= 0;
      }
    } else {
      built = sd_bus_message_append(message, "s", type.c_str()) >= 0;
    }
  }
  built = built && sd_bus_message_close_container(message) >= 0 && sd_bus_message_close_container(message) >= 0 &&
          sd_bus_message_close_container(message) >= 0 && sd_bus_message_close_container(message) >= 0;
  if (!built) {
    sd_bus_message_unref(message);
    return false;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int result = sd_bus_call(bus, message, 0, &error, &reply);
  sd_bus_message_unref(message);
  sd_bus_message_unref(reply);
  if (result < 0 && clipboardSessionIsGone(result, error)) sessionLost = true;
  sd_bus_error_free(&error);
  if (result < 0) return false;
  offering = true;
  processBus(bus);
  offering = false;
  owner = true;
  offered.clear();
  return true;
}

int MutterPasteboard::Server::readPipe(const std::string& mimeType) {
  auto reply = call("SelectionRead", "s", mimeType.c_str());
  if (!reply) return -1;
  int received = -1;
  int fd = -1;
  if (sd_bus_message_read(*reply, "h", &received) >= 0 && received >= 0) fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
  sd_bus_message_unref(*reply);
  return fd;
}

std::optional<std::string> MutterPasteboard::Server::firstOffered(
    const std::vector<std::string_view>& mimeTypes) const {
  for (auto type : mimeTypes) {
    if (std::find(offered.begin(), offered.end(), type) != offered.end()) return std::string(type);
  }
  return std::nullopt;
}

void MutterPasteboard::Server::dropSession(bool stopIt) {
  for (auto* slot : sessionSlots) sd_bus_slot_unref(slot);
  sessionSlots.clear();
  // The compositor ends a transfer whose pipe closes; its session is gone anyway.
  for (auto& transfer : transfers) ::close(transfer.fd);
  transfers.clear();
  requests.clear();
  if (stopIt && !sessionPath.empty()) {
    if (auto reply = call("Stop")) sd_bus_message_unref(*reply);
  }
  sessionPath.clear();
  sessionLost = false;
  owner = false;
  items.clear();
  offered.clear();
}

bool MutterPasteboard::Server::startSession() {
  sd_bus_message* reply = nullptr;
  sd_bus_message* message = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const char* path = nullptr;
  bool created = sd_bus_message_new_method_call(bus, &message, kRdBus, kRdPath, kRdBus, "CreateSession") >= 0;
  if (created) {
    sd_bus_message_set_auto_start(message, 0);
    created = sd_bus_call(bus, message, 0, &error, &reply) >= 0 && sd_bus_message_read(reply, "o", &path) >= 0 && path;
  }
  if (created) sessionPath = path;
  sd_bus_message_unref(reply);
  sd_bus_message_unref(message);
  sd_bus_error_free(&error);
  if (!created) return false;

  struct Match {
    const char* member;
    sd_bus_message_handler_t handler;
  };
  for (const Match& match : {Match{"SelectionOwnerChanged", onOwnerChanged}, Match{"SelectionTransfer", onTransfer},
                             Match{"Closed", onClosed}}) {
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal(bus, &slot, kRdBus, sessionPath.c_str(), kRdSession, match.member, match.handler, this) <
        0) {
      dropSession(true);
      return false;
    }
    sessionSlots.push_back(slot);
  }
  counting = false;
  auto started = call("Start");
  if (started) sd_bus_message_unref(*started);
  auto enabled = started ? call("EnableClipboard", "a{sv}", 0) : started;
  if (!enabled) {
    dropSession(!sessionLost);
    return false;
  }
  sd_bus_message_unref(*enabled);
  // The notice of the owner there already comes before the answer to this round trip; it is
  // the starting state, not a change.
  ping();
  processBus(bus);
  counting = true;
  return true;
}

bool MutterPasteboard::Server::ping() {
  sd_bus_message* message = nullptr;
  if (!bus || sd_bus_message_new_method_call(bus, &message, kRdBus, kRdPath,
                                             "org.freedesktop.DBus.Peer", "Ping") < 0) {
    return false;
  }
  sd_bus_message_set_auto_start(message, 0);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int result = sd_bus_call(bus, message, 0, &error, nullptr);
  if (result < 0 && clipboardSessionIsGone(result, error)) sessionLost = true;
  sd_bus_error_free(&error);
  sd_bus_message_unref(message);
  return result >= 0;
}

bool MutterPasteboard::Server::ensureSession() {
  if (bus && sd_bus_is_open(bus) <= 0) {
    dropSession(false);
    sd_bus_slot_unref(nameWatch);
    nameWatch = nullptr;
    sd_bus_flush_close_unref(bus);
    bus = nullptr;
  }
  if (!bus) {
    bus = openBus(BusKind::session, busAddress);
    if (!bus) return false;
    if (sd_bus_add_match(bus, &nameWatch,
                         "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                         "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                         "arg0='org.gnome.Mutter.RemoteDesktop'",
                         onNameOwnerChanged, this) < 0) {
      nameWatch = nullptr;
    }
  }
  processBus(bus);
  if (sessionLost) dropSession(false);
  return !sessionPath.empty() || startSession();
}

void MutterPasteboard::Server::stop() {
  if (bus) {
    for (auto it = transfers.begin(); it != transfers.end(); it = transfers.begin()) finishTransfer(it, false);
    dropSession(!sessionPath.empty() && !sessionLost);
    sd_bus_slot_unref(nameWatch);
    sd_bus_flush_close_unref(bus);
    bus = nullptr;
  }
}

void MutterPasteboard::Server::serve() {
  // Broken pipes are seen as EPIPE here, never as a signal to the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  const bool started = ensureSession();
  {
    std::lock_guard lock(mutex);
    serving = started;
  }
  ready.set_value(started);
  if (!started) {
    stop();
    return;
  }

  while (!stopping.load()) {
    int timeout = -1;
    if (bus) {
      processBus(bus);
      if (sd_bus_is_open(bus) <= 0 || sessionLost) ensureSession();
    }
    std::deque<Command> pending;
    {
      std::lock_guard lock(mutex);
      pending.swap(commands);
    }
    for (auto& command : pending) command.done.set_value(command.body(*this));
    answerRequests();
    writeTransfers();
    if (bus) {
      // Messages that came in during the calls above wait in the queue, not on the socket.
      timeout = processBus(bus);
      if (!requests.empty()) timeout = 0;
    }

    std::vector<pollfd> fds{{wake, POLLIN, 0}};
    if (bus) {
      const int events = sd_bus_get_events(bus);
      fds.push_back({sd_bus_get_fd(bus), static_cast<short>(events > 0 ? events : POLLIN), 0});
    }
    for (const auto& transfer : transfers) fds.push_back({transfer.fd, POLLOUT, 0});
    poll(fds.data(), fds.size(), timeout);
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake, &count, sizeof(count));
    }
  }
  {
    std::lock_guard lock(mutex);
    serving = false;
    for (auto& command : commands) command.done.set_value(false);
    commands.clear();
  }
  stop();
}

std::unique_ptr<MutterPasteboard> MutterPasteboard::open(const std::string& busAddress) {
  auto server = std::make_unique<Server>();
  server->busAddress = busAddress;
  server->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (server->wake < 0) return nullptr;
  std::unique_ptr<MutterPasteboard> pasteboard(new MutterPasteboard(std::move(server)));
  std::lock_guard lock(pasteboard->server_->mutex);
  if (!pasteboard->server_->serving) return nullptr;
  return pasteboard;
}

MutterPasteboard::MutterPasteboard(std::unique_ptr<Server> server) : server_(std::move(server)) {
  auto ready = server_->ready.get_future();
  thread_ = std::thread([server = server_.get()] { server->serve(); });
  ready.wait();
}

MutterPasteboard::~MutterPasteboard() {
  server_->stopping = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(server_->wake, &one, sizeof(one));
  thread_.join();
  ::close(server_->wake);
}

bool MutterPasteboard::run(std::function<bool(Server&)> command) {
  std::future<bool> done;
  {
    std::lock_guard lock(server_->mutex);
    if (server_->stopping || !server_->serving) return false;
    server_->commands.push_back(Server::Command{std::move(command), {}});
    done = server_->commands.back().done.get_future();
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(server_->wake, &one, sizeof(one));
  return done.get();
}

std::optional<std::vector<std::uint8_t>> MutterPasteboard::read(std::vector<std::string_view> mimeTypes, bool ownToo) {
  // The compositor refuses a second read of a session while one runs.
  std::lock_guard readLock(readMutex_);
  // The owner is waited for at most readTimeoutSeconds at a time: a content of megabytes that
  // keeps coming is read whole however long it takes on a loaded machine, one that stops is not.
  const auto silence = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(readTimeoutSeconds));
  auto deadline = std::chrono::steady_clock::now() + silence;
  ReadSource source;
  run([&](Server& server) {
    if (!server.ensureSession()) return false;
    if (server.owns()) {
      // The compositor does not read a session's own content back to it.
      if (!ownToo) return true;
      for (auto type : mimeTypes) {
        auto found = server.items.find(type);
        if (found != server.items.end()) {
          source.own = *found->second;
          return true;
        }
      }
      return true;
    }
    if (auto type = server.firstOffered(mimeTypes)) source.fd = server.readPipe(*type);
    return true;
  });
  if (source.own) return std::move(source.own);
  if (source.fd < 0) return std::nullopt;

  std::vector<std::uint8_t> out;
  bool whole = false;
  std::vector<std::uint8_t> chunk(kClipboardChunk);
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd fd{source.fd, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t got = ::read(source.fd, chunk.data(), chunk.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) break;
    if (got == 0) {
      whole = true;
      break;
    }
    if (out.size() + static_cast<std::size_t>(got) > maxReadBytes) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + got);
    deadline = std::chrono::steady_clock::now() + silence;
  }
  ::close(source.fd);
  // A transfer the compositor gave up on (the owner replaced its offer, or failed) ends the
  // pipe as empty content does: nothing is taken as nothing read.
  if (!whole || out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> MutterPasteboard::readString() {
  std::vector<std::string_view> types(std::begin(kTextOffers), std::begin(kTextOffers) + kTextReads);
  auto bytes = read(types, true);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::vector<std::string> MutterPasteboard::types() {
  std::vector<std::string> list;
  run([&list](Server& server) {
    if (!server.ensureSession()) return false;
    if (server.owns()) {
      for (const auto& [type, bytes] : server.items) list.push_back(type);
    } else {
      list = server.offered;
    }
    return true;
  });
  return list;
}

std::vector<std::filesystem::path> MutterPasteboard::readFileURLs() {
  // This process never offers files.
  auto list = read({uriListType}, false);
  if (!list) return {};
  return fileURLsFromURIList(std::string_view(reinterpret_cast<const char*>(list->data()), list->size()));
}

bool MutterPasteboard::isConnected() {
  return run([](Server& server) {
    if (!server.ensureSession() || !server.ping()) return false;
    processBus(server.bus);
    return true;
  });
}

std::int64_t MutterPasteboard::changeCount() { return server_->changeCount.load(); }

void MutterPasteboard::clearContents() {
  run([](Server& server) {
    server.items.clear();
    ++server.changeCount;
    if (server.ensureSession()) server.offer();
    return true;
  });
}

bool MutterPasteboard::setString(std::string_view text) {
  return setData(std::vector<std::uint8_t>(text.begin(), text.end()), textType);
}

bool MutterPasteboard::setData(std::vector<std::uint8_t> data, std::string_view type) {
  if (type != textType && type != pngType) return false;
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
  return run([bytes = std::move(bytes), type = std::string(type)](Server& server) mutable {
    if (!server.ensureSession()) return false;
    if (!server.owns()) server.items.clear();
    server.items.insert_or_assign(std::move(type), std::move(bytes));
    return server.offer();
  });
}

}  // namespace tavrel
