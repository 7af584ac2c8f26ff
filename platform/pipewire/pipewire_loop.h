#pragma once

#include <pipewire/pipewire.h>

#include <optional>
#include <string>

namespace tavrel {

// A connection to a PipeWire server on a thread loop of its own: the loop, context, core and
// registry, the round trip, and the server's going away. Each backend derives what it keeps of
// the graph from it; everything here but open() is touched with the loop locked.
struct PipeWireLoop {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  int pendingSeq = 0;
  bool syncDone = false;
  // The server went away: every later request fails at once.
  std::optional<std::string> broken;
  // Set before open(): the streams that run on the context's data thread (those connected with
  // PW_STREAM_FLAG_RT_PROCESS) run at real-time priority where the system allows it, as
  // PipeWire's own players and recorders do (directly with the rights for it, else through
  // RTKit). The thread that opens keeps its own priority.
  bool realTime = false;

  PipeWireLoop() = default;
  PipeWireLoop(const PipeWireLoop&) = delete;
  PipeWireLoop& operator=(const PipeWireLoop&) = delete;
  virtual ~PipeWireLoop();

  // Starts a thread loop named `name`, connects to the server at `remote` (the session's when
  // empty) and hands the registry's events to `registryEvents` with `registryData`. A sentence
  // for people when it cannot.
  std::optional<std::string> open(const char* name, const std::string& remote, const pw_registry_events& registryEvents,
                                  void* registryData);
  // The same over `fd`, a connection to a server that another program opened for this one (a
  // desktop portal's screen casts); the loop owns the descriptor from the call on.
  std::optional<std::string> open(const char* name, int fd, const pw_registry_events& registryEvents,
                                  void* registryData);
  // Waits until the server has handled everything sent before; false when it did not answer
  // within 2 s or went away.
  bool roundTrip();
  // Records why the server is gone, wakes every waiter and tells the derived backend, once.
  void markBroken(const std::string& why);
  // Stops the loop's thread: a derived destructor calls it before its own members go, since the
  // thread may touch them. Without the lock.
  void stopLoop();

 protected:
  // The server went away: the backend ends what it serves.
  virtual void onBroken(const std::string& /*why*/) {}

 private:
  std::optional<std::string> openWith(const char* name, const std::string& remote, int fd,
                                      const pw_registry_events& registryEvents, void* registryData);

  bool stopped_ = false;
};

// The thread loop's lock for a scope.
class PipeWireLoopLock {
 public:
  explicit PipeWireLoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~PipeWireLoopLock() { pw_thread_loop_unlock(loop_); }
  PipeWireLoopLock(const PipeWireLoopLock&) = delete;
  PipeWireLoopLock& operator=(const PipeWireLoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

}  // namespace tavrel
