#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture/screen_capture.h"

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace tavrel {

// One screen-cast session of the compositor's ScreenCast service recording one monitor, on a
// bus connection of its own (the compositor ends a client's sessions when its connection
// goes). Passive: its owner's thread drives the connection through fd()/events()/process().
// Every call is bounded by the connection's method timeout; the wait for the cast's
// PipeWire node by the caller's deadline.
class MutterCastSession {
 public:
  struct Options {
    std::string busAddress;  // empty: the session bus of the environment
    std::string connector;   // e.g. "Meta-0"
    bool embedCursor = false;
    // The pointer rides beside the picture as each buffer's cursor metadata (overrides
    // embedCursor): for a reader that wants only the pointer.
    bool cursorMetadata = false;
    double nodeWaitSeconds = 5.0;
  };

  // Creates, records and starts the session and waits for its PipeWire node. Gives up early
  // (kCaptureFailedToStart) once `cancelled` holds; `wakeFd` (readable to cut the wait short,
  // -1 for none) is polled beside the bus and drained.
  static std::expected<std::unique_ptr<MutterCastSession>, CaptureError> start(const Options& options,
                                                                               const std::atomic<bool>& cancelled,
                                                                               int wakeFd);
  // Stops the session (if the compositor is still there) and closes the connection.
  ~MutterCastSession();
  MutterCastSession(const MutterCastSession&) = delete;
  MutterCastSession& operator=(const MutterCastSession&) = delete;

  std::uint32_t nodeID() const { return nodeID_; }

  // For the owner's poll.
  int fd() const;
  short events() const;
  // Milliseconds until the connection needs process() again; -1: none.
  int timeoutMs() const;
  // Runs what the connection has received. The session's end (closed by the compositor, the
  // compositor gone, the connection broken) comes back once; nothing otherwise.
  std::optional<CaptureError> process();

 private:
  explicit MutterCastSession(sd_bus* bus) : bus_(bus) {}
  std::optional<CaptureError> record(const Options& options);
  // The bus's signal handlers.
  struct Handlers;

  sd_bus* bus_;
  sd_bus_slot* closedSlot_ = nullptr;
  sd_bus_slot* addedSlot_ = nullptr;
  sd_bus_slot* ownerSlot_ = nullptr;
  std::string sessionPath_;
  std::string streamPath_;
  std::uint32_t nodeID_ = 0;
  bool nodeKnown_ = false;
  bool started_ = false;
  std::optional<CaptureError> ended_;
  bool endReported_ = false;
};

}  // namespace tavrel
