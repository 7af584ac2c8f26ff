#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

struct sd_bus;
struct sd_bus_slot;

namespace tavrel {

// One screen-cast session of the compositor's ScreenCast service recording a virtual monitor
// (RecordVirtual), on a bus connection of its own: the compositor ends a client's sessions,
// and with them their virtual monitors, when its connection goes. Passive: the owner's thread
// drives the connection through fd()/events()/process().
class MutterVirtualCast {
 public:
  struct Failure {
    bool absent = false;  // the compositor did not answer (rather than said no)
    std::string text;
  };

  // Creates, records and starts the session, and waits at most `nodeWaitSeconds` for its
  // PipeWire node. `busAddress` empty: the session bus of the environment.
  static std::expected<std::unique_ptr<MutterVirtualCast>, Failure> start(const std::string& busAddress,
                                                                         double nodeWaitSeconds = 5.0);
  // Whether ScreenCast answers on that bus at all.
  static bool answers(const std::string& busAddress);
  // Stops the session (if the compositor is still there) and closes the connection.
  ~MutterVirtualCast();
  MutterVirtualCast(const MutterVirtualCast&) = delete;
  MutterVirtualCast& operator=(const MutterVirtualCast&) = delete;

  std::uint32_t nodeID() const { return nodeID_; }

  int fd() const;
  short events() const;
  // Milliseconds until the connection needs process() again; -1: none.
  int timeoutMs() const;
  // Runs what the connection received; true once the session has ended (closed by the
  // compositor, the compositor gone, the connection broken).
  bool process();
  bool ended() const { return ended_; }

 private:
  explicit MutterVirtualCast(sd_bus* bus) : bus_(bus) {}
  std::expected<void, Failure> record();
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
  bool ended_ = false;
};

}  // namespace tavrel
