#include "platform/cursor/sim/sim_cursor_source.h"

#include <utility>

namespace tavrel {

SimCursorSource::SimCursorSource() : position_(CursorPoint{960, 540}) {
  image_ = arrow();
  image_->serial = serial_;
}

CursorImage SimCursorSource::arrow() {
  constexpr int kSide = 16;
  CursorImage image;
  image.width = kSide;
  image.height = kSide;
  image.rgba.assign(static_cast<std::size_t>(kSide * kSide * 4), 0);
  // A right triangle along the left edge and the diagonal: black on its border, white inside.
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x <= y && x < kSide; ++x) {
      const bool border = x == 0 || x == y || y == kSide - 1;
      const std::uint8_t level = border ? 0 : 255;
      std::uint8_t* pixel = &image.rgba[static_cast<std::size_t>((y * kSide + x) * 4)];
      pixel[0] = pixel[1] = pixel[2] = level;
      pixel[3] = 255;
    }
  }
  return image;
}

CursorImage SimCursorSource::square(int side, std::uint32_t rgba) {
  CursorImage image;
  image.width = side;
  image.height = side;
  image.hotX = side / 2;
  image.hotY = side / 2;
  image.rgba.reserve(static_cast<std::size_t>(side * side * 4));
  for (int i = 0; i < side * side; ++i) {
    for (int shift : {24, 16, 8, 0}) image.rgba.push_back(static_cast<std::uint8_t>(rgba >> shift));
  }
  return image;
}

std::optional<CursorImage> SimCursorSource::currentImage() {
  std::lock_guard lock(lock_);
  ++imageReads_;
  return image_;
}

std::optional<CursorPoint> SimCursorSource::position() {
  std::lock_guard lock(lock_);
  ++positionReads_;
  return position_;
}

void SimCursorSource::startWatching(Executor& executor, std::function<void()> onChange) {
  relay_.start(executor, std::move(onChange));
}

void SimCursorSource::stopWatching() { relay_.stop(); }

void SimCursorSource::show(std::optional<CursorImage> image) {
  {
    std::lock_guard lock(lock_);
    image_ = std::move(image);
    if (image_) image_->serial = ++serial_;
  }
  relay_.changed();
}

void SimCursorSource::moveTo(std::optional<CursorPoint> point) {
  std::lock_guard lock(lock_);
  position_ = point;
}

int SimCursorSource::imageReads() const {
  std::lock_guard lock(lock_);
  return imageReads_;
}

int SimCursorSource::positionReads() const {
  std::lock_guard lock(lock_);
  return positionReads_;
}

}  // namespace tavrel
