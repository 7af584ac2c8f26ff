#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/camera/camera_placeholder_renderer.h"
#include "platform/video/linux/picture_scaler.h"
#include "platform/video/pixel_buffer.h"

namespace tavrel {

// What the virtual camera shows at a moment, whatever carries it to the readers: the real
// frame while they come (the last one less than 2.5 s old), then the last one held still
// (up to 60 s), then the crossed-out camera; before the first real frame since the readers
// began, the placeholder with the status message. Frames still coming at a size the readers
// just left (the feeder learns the new size a moment later) are fitted to the new one, so a
// size change never shows a placeholder while frames flow. Thread-safe.
class VirtualCameraPictures {
 public:
  static constexpr double realFrameSeconds = 2.5;
  static constexpr double heldFrameSeconds = 60.0;

  enum class Kind : std::uint8_t { real, held, statusPlaceholder, crossedOut };
  struct Picture {
    std::shared_ptr<const PixelBuffer> image;
    Kind kind = Kind::statusPlaceholder;
    // Placeholders break the stream's timing; real and held frames do not.
    bool discontinuity() const { return kind == Kind::statusPlaceholder || kind == Kind::crossedOut; }
  };

  VirtualCameraPictures(std::string title, std::string statusMessage);

  // A real frame at `now` (seconds of a monotonic clock); recorded also while nobody reads.
  void present(std::shared_ptr<const PixelBuffer> picture, double now);
  void setStatusMessage(std::string message);
  std::string statusMessage() const;
  // When nobody reads any more, the last frame is forgotten: the next reader starts with the
  // status message, never an old frame.
  void setStreamingClients(std::uint32_t count);
  // The picture for a reader at `now` in the active size; none when it cannot be made.
  std::optional<Picture> pictureAt(double now, int width, int height);

 private:
  mutable std::mutex lock_;
  CameraPlaceholderRenderer placeholders_;
  std::string statusMessage_;
  std::optional<double> lastForwarded_;
  std::shared_ptr<const PixelBuffer> lastFrame_;
  // The last frame fitted to another size, made once per frame and size.
  std::shared_ptr<const PixelBuffer> fittedFrame_;
  std::shared_ptr<const PixelBuffer> fittedFrom_;
  PictureScaler scaler_;
};

}  // namespace tavrel
