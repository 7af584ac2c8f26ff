#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/screencast/screen_cast_source.h"

struct sd_bus;
struct sd_bus_slot;

namespace tavrel {

// One screen-cast session of the compositor's ScreenCast service recording one monitor or a
// virtual monitor, on a bus connection of its own: the compositor ends a client's sessions
// (and with them their virtual monitors) when its connection goes. Passive: its owner's
// thread drives the connection through fd()/events()/process(). Every call is bounded by the
// connection's method timeout; the wait for the cast's PipeWire node by the caller's deadline.
class MutterCastSession final : public ScreenCastSource {
 public:
  // The compositor's cursor modes.
  enum class CursorMode : std::uint32_t {
    hidden = 0,
    embedded = 1,  // drawn into the pictures
    metadata = 2,  // beside the picture, as each buffer's cursor metadata
  };
  struct Options {
    std::string busAddress;  // empty: the session bus of the environment
    std::string connector;   // e.g. "Meta-0"; empty: a new virtual monitor
    CursorMode cursor = CursorMode::hidden;
    double nodeWaitSeconds = 5.0;
  };

  // Creates, records and starts the session and waits for its PipeWire node. Gives up early
  // (Kind::stopped) once `cancelled` holds; `wakeFd` (readable to cut the wait short, -1 for
  // none) is polled beside the bus and drained.
  static std::expected<std::unique_ptr<MutterCastSession>, CastFailure> start(const Options& options,
                                                                              const std::atomic<bool>* cancelled = nullptr,
                                                                              int wakeFd = -1);
  // Whether ScreenCast answers on that bus at all.
  static bool answers(const std::string& busAddress);
  // Stops the session (if the compositor is still there) and closes the connection.
  ~MutterCastSession() override;
  MutterCastSession(const MutterCastSession&) = delete;
  MutterCastSession& operator=(const MutterCastSession&) = delete;

  std::uint32_t nodeID() const override { return nodeID_; }

  // For the owner's poll.
  int fd() const override;
  short events() const override;
  // Milliseconds until the connection needs process() again; -1: none.
  int timeoutMs() const override;
  // Runs what the connection has received. The session's end (closed by the compositor, the
  // compositor gone, the connection broken) comes back once; nothing otherwise.
  std::optional<CastFailure> process() override;

 private:
  explicit MutterCastSession(sd_bus* bus) : bus_(bus) {}
  std::optional<CastFailure> record(const Options& options);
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
  std::optional<CastFailure> ended_;
  bool endReported_ = false;
};

}  // namespace tavrel
