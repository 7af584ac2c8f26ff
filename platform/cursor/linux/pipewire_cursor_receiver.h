#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel {

// A pointer picture a screen cast sent, in straight RGBA; 0 x 0 for a pointer the compositor
// draws nothing for (hidden).
struct CastCursorBitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const CastCursorBitmap&) const = default;
};

// The pointer as one buffer of a screen cast describes it, in the cast's pixels.
struct CastCursorState {
  // False: the pointer is not on this cast's monitor (nothing else is set).
  bool inside = false;
  int x = 0;
  int y = 0;
  // The cast's picture size, to turn its pixels into the monitor's points.
  int streamWidth = 0;
  int streamHeight = 0;
  // Set only when the buffer brings a new picture; the hot spot belongs to it.
  std::optional<CastCursorBitmap> bitmap;
  int hotX = 0;
  int hotY = 0;
};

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

// The cursor metadata block of `size` bytes at `meta` (a spa_meta_cursor, as the compositor
// fills it) read into a state; none for a block that lies about its own layout. Exposed for
// the tests of malformed blocks.
std::optional<CastCursorState> readCastCursorMeta(const void* meta, std::size_t size, int streamWidth,
                                                  int streamHeight);

}  // namespace tavrel
