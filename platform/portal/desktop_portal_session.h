#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/display/display_registry.h"

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace tavrel {

// One monitor the desktop portal casts: its PipeWire node and where it lies in the
// compositor's desktop (logical points).
struct PortalStream {
  DisplayID displayID = kNoDisplay;
  std::uint32_t node = 0;
  DisplayRect frame;
  bool operator==(const PortalStream&) const = default;
};

// What the desktop portal on the session bus offers: screen casts always (or it is not used),
// remote input when the desktop's back end has it.
struct PortalOffer {
  std::uint32_t castVersion = 0;
  std::uint32_t sourceTypes = 0;  // 1 monitor, 2 window, 4 virtual
  std::uint32_t cursorModes = 0;  // 1 hidden, 2 embedded, 4 metadata
  std::uint32_t remoteVersion = 0;
  std::uint32_t deviceTypes = 0;  // 1 keyboard, 2 pointer, 4 touchscreen; 0: no remote input
  bool operator==(const PortalOffer&) const = default;
};

// An eventfd that a watcher of the session signals: shared with the watcher, it stays open
// while a call of it may still be running.
struct PortalWake {
  PortalWake();
  ~PortalWake();
  PortalWake(const PortalWake&) = delete;
  PortalWake& operator=(const PortalWake&) = delete;
  void signal() const;
  void drain() const;
  int fd = -1;
};

// A screen-sharing session of the desktop portal (org.freedesktop.portal.ScreenCast, combined
// with org.freedesktop.portal.RemoteDesktop where the desktop offers it): every monitor in one
// session, one PipeWire stream each, the pointer drawn into the pictures where the desktop can,
// and the keyboard and pointer when offered. The person at this computer may be asked in a
// dialog; the session asks to be remembered (persist mode "until revoked") and keeps the
// restore token the portal answers in a 0600 file, so later starts ask nothing.
//
// The portal answers each step in a Response signal, which is awaited on a thread of the
// session's own: start() returns at once, nobody blocks on a dialog, and a dialog that stays
// unanswered for `answerSeconds` is closed and counts as a failure to start. A refusal is
// kept (declined) until start(true) asks again. A session the desktop ends (the person may have
// stopped the sharing there) is not restored: the next one asks. Everything is safe from any thread; one bus
// connection behind a lock (the portal binds a session to the connection that made it), every
// call bounded by the connection's call timeout.
class DesktopPortalSession {
 public:
  enum class State : std::uint8_t {
    idle,      // no session yet, or the last one ended
    starting,  // steps in progress, a dialog may be open
    started,   // streams known
    declined,  // the person refused
    failed,    // the portal or its back end could not start one
  };
  struct Snapshot {
    State state = State::idle;
    std::vector<PortalStream> streams;
    // Keyboard and pointer were granted in this session.
    bool input = false;
    // Why it is declined or failed, or why the last session ended, for people.
    std::string why;
    // Counts the sessions started: a stream of an older one has ended.
    std::uint64_t generation = 0;
  };
  struct Options {
    std::string busAddress;  // empty: the session bus of the environment
    // Where the restore token lives; none: nothing is remembered.
    std::filesystem::path tokenFile;
    double answerSeconds = 180.0;
    double callSeconds = 10.0;
  };
  // The outcome of an input call.
  enum class Sent : std::uint8_t { sent, refused, gone };

  // None when no desktop portal with screen casts answers on the bus.
  static std::shared_ptr<DesktopPortalSession> open(Options options);
  ~DesktopPortalSession();
  DesktopPortalSession(const DesktopPortalSession&) = delete;
  DesktopPortalSession& operator=(const DesktopPortalSession&) = delete;

  const PortalOffer& offer() const { return offer_; }
  // Whether the desktop offers remote keyboard and pointer at all.
  bool offersInput() const { return (offer_.deviceTypes & 3u) != 0; }

  // Starts a session unless one is starting or started, or (unless `askAgain`) the person
  // refused the last one.
  void start(bool askAgain = false);
  Snapshot snapshot() const;
  // Waits, at most `seconds`, until the session is no longer starting, or `stop` holds when
  // `wake` (an eventfd or -1) becomes readable; the snapshot then.
  Snapshot awaitSettled(double seconds, const std::function<bool()>& stop = {}, int wake = -1);

  // Runs `handler` (on the session's thread, without its lock) after each change of the
  // snapshot, until the returned token is given to unwatch().
  std::uint64_t watch(std::function<void()> handler);
  void unwatch(std::uint64_t token);

  // A new connection to the PipeWire server that carries the session's streams; the caller
  // owns it. -1 when the session is not started or the portal refused.
  int openPipeWireRemote();

  // Remote input into the started session. Motion is in a stream's own logical coordinates.
  Sent pointerMotionAbsolute(std::uint32_t node, double x, double y);
  Sent pointerButton(std::int32_t evdevButton, bool pressed);
  Sent pointerAxis(double dx, double dy, bool finish);
  Sent pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps);
  Sent keyboardKeycode(std::int32_t evdevCode, bool pressed);
  Sent keyboardKeysym(std::int32_t keysym, bool pressed);
  // A round trip to the portal; false when it does not answer.
  bool ping();

 private:
  struct Handlers;
  enum class Step : std::uint8_t { createSession, selectDevices, selectSources, start };

  DesktopPortalSession(Options options, sd_bus* bus, PortalOffer offer, int wakeFd);
  void run();
  void wake();
  // With the lock held.
  void beginLocked();
  void requestLocked(Step step);
  void answerLocked(Step step, std::uint32_t code, sd_bus_message* results);
  void endLocked(State state, std::string why);
  void changedLocked();
  void closeSessionLocked();
  void dropRequestLocked();
  DisplayID displayIDFor(const std::string& key);
  Sent notify(const char* member, const char* signature, ...);
  std::optional<std::string> readToken() const;
  void storeToken(const std::string& token) const;

  const Options options_;
  const PortalOffer offer_;
  const int wakeFd_;

  mutable std::mutex mutex_;
  std::condition_variable settled_;
  sd_bus* bus_;
  Snapshot snapshot_;
  std::string sender_;  // our unique name as request paths spell it
  std::string sessionPath_;
  std::string requestPath_;
  Step pendingStep_ = Step::createSession;
  std::uint64_t requestCount_ = 0;
  std::optional<std::chrono::steady_clock::time_point> answerDeadline_;
  sd_bus_slot* responseSlot_ = nullptr;
  sd_bus_slot* callSlot_ = nullptr;
  sd_bus_slot* closedSlot_ = nullptr;
  sd_bus_slot* ownerSlot_ = nullptr;
  bool changed_ = false;
  // The desktop ended the last session: the next one is not restored from the token.
  bool askNext_ = false;
  bool quitting_ = false;
  std::map<std::string, DisplayID> displayIDs_;
  DisplayID nextDisplayID_ = 1;
  std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> watchers_;
  std::uint64_t nextWatcher_ = 1;
  std::thread worker_;
};

}  // namespace tavrel
