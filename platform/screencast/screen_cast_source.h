#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrel {

// Why a screen-cast session did not start, or ended. Each user maps it to its own errors.
struct CastFailure {
  enum class Kind {
    absent,     // the compositor did not answer, went away, or the bus was lost
    refused,    // the compositor said no, or offered no stream in time
    noMonitor,  // the compositor has no monitor of the connector asked for
    stopped,    // the caller gave up while waiting
    ended,      // the compositor closed the session
    declined,   // the person at this computer refused to share the screen
  };
  Kind kind = Kind::refused;
  std::string text;
  bool operator==(const CastFailure&) const = default;
};

// A running screen cast as a capture stream reads it: the PipeWire node its pictures come
// from, and something its owner's thread polls to learn of the cast's end. Passive: the owner
// drives it through fd()/events()/process().
class ScreenCastSource {
 public:
  virtual ~ScreenCastSource() = default;

  virtual std::uint32_t nodeID() const = 0;
  // A connection to the PipeWire server opened for this cast, which the caller then owns; -1:
  // the server is reached by its name.
  virtual int takePipeWireFd() { return -1; }

  // For the owner's poll.
  virtual int fd() const = 0;
  virtual short events() const = 0;
  // Milliseconds until process() is due again; -1: none.
  virtual int timeoutMs() const = 0;
  // Runs what came in. The cast's end comes back once; nothing otherwise.
  virtual std::optional<CastFailure> process() = 0;
};

}  // namespace tavrel
