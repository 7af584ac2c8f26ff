#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cursor/linux/cast_cursor_meta.h"

namespace tavrel {

// Reads only the cursor metadata of a PipeWire video node (a compositor's screen cast in
// cursor-metadata mode) on a thread loop of its own. The picture itself is never mapped or
// read: every buffer goes straight back to the producer.
class PipeWireCursorReceiver {
 public:
  struct Callbacks {
    // On the loop's thread, for each buffer that carries cursor metadata, in order.
    std::function<void(const CastCursorState&)> onCursor;
    // Once: the node, the link or the server went away.
    std::function<void()> onEnded;
  };

  // Room asked for a pointer picture, per side.
  static constexpr int kMaxBitmapSide = 384;

  // Connects to `node` on the server at `remote` (the session's when empty) and waits, at most
  // `timeoutSeconds`, until buffers flow. A sentence for people when it cannot. The callbacks
  // may run already during the wait (onEnded too, when this call fails).
  static std::expected<std::unique_ptr<PipeWireCursorReceiver>, std::string> connect(const std::string& remote,
                                                                                     std::uint32_t node,
                                                                                     Callbacks callbacks,
                                                                                     double timeoutSeconds = 5.0);
  // Nothing is called back once this returns.
  ~PipeWireCursorReceiver();
  PipeWireCursorReceiver(const PipeWireCursorReceiver&) = delete;
  PipeWireCursorReceiver& operator=(const PipeWireCursorReceiver&) = delete;

  struct Connection;

 private:
  explicit PipeWireCursorReceiver(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace tavrel
