#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/video/pixel_buffer.h"

namespace tavrel {

// The picture readers of the virtual camera see when no real frame is to be had: the camera's
// name with a status line below it, or (without a message) a crossed-out camera. Pictures are
// I420 and drawn once per size and text: the last one is kept and handed out again. Not
// thread-safe: its owner calls it under its own lock.
class CameraPlaceholderRenderer {
 public:
  static constexpr std::size_t maxMessageBytes = 256;

  explicit CameraPlaceholderRenderer(std::string title);
  ~CameraPlaceholderRenderer();
  CameraPlaceholderRenderer(const CameraPlaceholderRenderer&) = delete;
  CameraPlaceholderRenderer& operator=(const CameraPlaceholderRenderer&) = delete;

  // The picture for these values, from the cache when its key matches; none when it cannot be
  // made (a side outside PixelBuffer's limits).
  std::shared_ptr<const PixelBuffer> image(int width, int height, const std::optional<std::string>& message);
  // The cache key: "WxH|message", or NUL "silent" in the message's place for the crossed-out
  // camera, so no message text can produce its key.
  static std::string key(int width, int height, const std::optional<std::string>& message);

  // The luma of the background, the title, the message and the strokes (BT.601 video range of
  // the greys the picture is drawn in).
  static constexpr std::uint8_t backgroundLuma = 29;
  static constexpr std::uint8_t titleLuma = 217;
  static constexpr std::uint8_t messageLuma = 136;
  static constexpr std::uint8_t strokeLuma = 91;

 private:
  struct Fonts;
  std::shared_ptr<PixelBuffer> draw(int width, int height, const std::optional<std::string>& message);
  void drawText(PixelBuffer& picture, const std::string& text, double size, double weight, double baselineFromBottom,
                std::uint8_t luma);

  std::string title_;
  std::unique_ptr<Fonts> fonts_;
  std::shared_ptr<const PixelBuffer> cached_;
  std::optional<std::string> cachedKey_;
};

}  // namespace tavrel
