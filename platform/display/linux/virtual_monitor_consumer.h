#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/display/display_registry.h"

namespace tavrel {

// The reader a compositor's virtual monitor needs to exist: a PipeWire consumer of the
// monitor's screen-cast node that asks for exactly one picture size (the compositor makes the
// monitor that size) and throws every picture away at once. Nobody watches through it; the
// monitor is captured like any other. On a thread loop of its own.
class VirtualMonitorConsumer {
 public:
  // Connects to `node` on the server at `remote` (the session's when empty) asking for `size`,
  // and waits, at most `timeoutSeconds`, until the stream runs. A sentence for people when not.
  // `onEnded` runs once, on the loop's thread, when the stream ends after that.
  static std::expected<std::unique_ptr<VirtualMonitorConsumer>, std::string> connect(
      const std::string& remote, std::uint32_t node, DisplayPixelSize size, std::function<void()> onEnded,
      double timeoutSeconds = 5.0);
  ~VirtualMonitorConsumer();
  VirtualMonitorConsumer(const VirtualMonitorConsumer&) = delete;
  VirtualMonitorConsumer& operator=(const VirtualMonitorConsumer&) = delete;

  // Asks the producer for pictures of another size; false when the stream has ended.
  bool resize(DisplayPixelSize size);
  // The size the producer last agreed to; 0 x 0 before it did.
  DisplayPixelSize negotiated() const;
  // Whether the stream, the node or the server went away.
  bool ended() const;

  struct Connection;

 private:
  explicit VirtualMonitorConsumer(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace tavrel
