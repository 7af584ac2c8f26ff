#pragma once

#include <mutex>
#include <optional>

#include "platform/cursor/cursor_change_relay.h"
#include "platform/cursor/cursor_source.h"

namespace tavrel {

// A desktop's pointer for tests and hosts without a display server: it shows an arrow (16x16
// pixels, its tip the hot spot) at the middle of a 1920x1080 desktop until told otherwise. A
// new image is told to the watch as the desktop's change notice would be.
class SimCursorSource final : public CursorSource {
 public:
  SimCursorSource();

  // A small arrow of a known look: white with a black outline, its tip at (0, 0).
  static CursorImage arrow();
  // A solid square of `rgba` with the hot spot at its middle, for tests that need another shape.
  static CursorImage square(int side, std::uint32_t rgba);

  std::optional<CursorImage> currentImage() override;
  std::optional<CursorPoint> position() override;
  void startWatching(Executor& executor, std::function<void()> onChange) override;
  void stopWatching() override;

  // Shows `image` (none: the desktop gives no image) with the next serial, and tells the watch.
  void show(std::optional<CursorImage> image);
  // None: the pointer is on no screen.
  void moveTo(std::optional<CursorPoint> point);
  // How many times the image and the position were asked for.
  int imageReads() const;
  int positionReads() const;
  bool watching() const { return relay_.active(); }

 private:
  mutable std::mutex lock_;
  std::optional<CursorImage> image_;
  std::optional<CursorPoint> position_;
  std::uint64_t serial_ = 1;
  int imageReads_ = 0;
  int positionReads_ = 0;
  CursorChangeRelay relay_;
};

}  // namespace tavrel
