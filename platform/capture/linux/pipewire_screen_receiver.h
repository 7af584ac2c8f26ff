#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/linux/bgrx_to_yuv420.h"
#include "platform/capture/screen_capture.h"

namespace tavrel {

// One picture of a screen cast as the server delivered it: 32-bit pixels laid out B, G, R,
// unused (or alpha) in memory.
struct ReceivedScreenFrame {
  const std::uint8_t* pixels = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
  // What the producer says changed since its previous picture, in its pixels; none: unknown.
  std::optional<std::vector<PixelArea>> damage;
  // When the producer made the picture, as its buffer's header says (monotonic seconds); none
  // when it says nothing.
  std::optional<double> producedAt;
};

// Reads the pictures of a PipeWire video node (a compositor's screen cast) in plain memory
// (memory buffers only: the host reads every pixel, which a GPU buffer would first have to be
// copied out of), on a thread loop of its own. Frames come only when the producer sends them.
// The newest picture is held back from the producer until a newer one comes, so that it can be
// converted again (a new size asked for while the screen is still).
class PipeWireScreenReceiver {
 public:
  struct Callbacks {
    // On the loop's thread; the pixels are valid only during the call.
    std::function<void(const ReceivedScreenFrame&)> onFrame;
    // Once: the node, the link or the server went away.
    std::function<void(CaptureError)> onEnded;
  };

  // Connects to `node` on the server at `remote` (the session's when empty) and waits, at
  // most `timeoutSeconds`, until the pictures flow.
  static std::expected<std::unique_ptr<PipeWireScreenReceiver>, CaptureError> connect(const std::string& remote,
                                                                                      std::uint32_t node,
                                                                                      Callbacks callbacks,
                                                                                      double timeoutSeconds = 5.0);
  // The same over `fd`, a connection to the server that another program opened for this one
  // (a desktop portal's); the receiver owns it from the call on.
  static std::expected<std::unique_ptr<PipeWireScreenReceiver>, CaptureError> connect(int fd, std::uint32_t node,
                                                                                      Callbacks callbacks,
                                                                                      double timeoutSeconds = 5.0);
  ~PipeWireScreenReceiver();
  PipeWireScreenReceiver(const PipeWireScreenReceiver&) = delete;
  PipeWireScreenReceiver& operator=(const PipeWireScreenReceiver&) = delete;

  // Runs `use` with the newest picture (its damage none), serialised with onFrame; false
  // when no picture came yet.
  bool withLatest(const std::function<void(const ReceivedScreenFrame&)>& use);

  struct Connection;

 private:
  // A server by name (the session's when empty), or a connection already open when fd >= 0.
  struct PipeWireWay {
    std::string remote;
    int fd = -1;
  };
  static std::expected<std::unique_ptr<PipeWireScreenReceiver>, CaptureError> connectThrough(const PipeWireWay& way,
                                                                                             std::uint32_t node,
                                                                                             Callbacks callbacks,
                                                                                             double timeoutSeconds);
  explicit PipeWireScreenReceiver(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace tavrel
