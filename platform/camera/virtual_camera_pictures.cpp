#include "platform/camera/virtual_camera_pictures.h"

#include "platform/camera/camera_picture_fit.h"

namespace tavrel {

VirtualCameraPictures::VirtualCameraPictures(std::string title, std::string statusMessage)
    : placeholders_(std::move(title)), statusMessage_(std::move(statusMessage)) {}

void VirtualCameraPictures::present(std::shared_ptr<const PixelBuffer> picture, double now) {
  if (!picture) return;
  std::lock_guard guard(lock_);
  lastForwarded_ = now;
  lastFrame_ = std::move(picture);
}

void VirtualCameraPictures::setStatusMessage(std::string message) {
  std::lock_guard guard(lock_);
  statusMessage_ = std::move(message);
}

std::string VirtualCameraPictures::statusMessage() const {
  std::lock_guard guard(lock_);
  return statusMessage_;
}

void VirtualCameraPictures::setStreamingClients(std::uint32_t count) {
  if (count != 0) return;
  std::lock_guard guard(lock_);
  lastForwarded_.reset();
  lastFrame_.reset();
  fittedFrame_.reset();
  fittedFrom_.reset();
}

std::optional<VirtualCameraPictures::Picture> VirtualCameraPictures::pictureAt(double now, int width, int height) {
  std::lock_guard guard(lock_);
  // A frame of another size is never scaled here: the feeder fits frames to the active size,
  // so one that does not fit belongs to a size the readers have left.
  const bool fits = lastFrame_ && lastFrame_->width() == width && lastFrame_->height() == height &&
                    lastFrame_->format() == PixelFormat::i420;
  if (lastForwarded_ && now - *lastForwarded_ < realFrameSeconds && fits) return Picture{lastFrame_, Kind::real};
  // A fresh frame of the size the readers just left: the feeder is still on it.
  if (lastForwarded_ && now - *lastForwarded_ < realFrameSeconds && lastFrame_) {
    if (fittedFrom_ != lastFrame_ || !fittedFrame_ || fittedFrame_->width() != width ||
        fittedFrame_->height() != height) {
      fittedFrame_ = fitCameraPicture(lastFrame_, width, height, scaler_);
      fittedFrom_ = lastFrame_;
    }
    if (fittedFrame_) return Picture{fittedFrame_, Kind::real};
  }
  if (lastForwarded_ && now - *lastForwarded_ < heldFrameSeconds && fits) return Picture{lastFrame_, Kind::held};
  const bool withMessage = !lastForwarded_;
  auto image = placeholders_.image(width, height, withMessage ? std::optional(statusMessage_) : std::nullopt);
  if (!image) return std::nullopt;
  return Picture{std::move(image), withMessage ? Kind::statusPlaceholder : Kind::crossedOut};
}

}  // namespace tavrel
