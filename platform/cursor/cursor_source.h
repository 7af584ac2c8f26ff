#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"

namespace tavrel {

// The pointer's image as the desktop draws it now.
struct CursorImage {
  int width = 0;  // pixels
  int height = 0;
  // The pointer's active point, in pixels from the image's top-left corner.
  int hotX = 0;
  int hotY = 0;
  // Image pixels per point of the desktop.
  int pixelScale = 1;
  // Straight (not premultiplied) RGBA, four bytes a pixel, row after row.
  std::vector<std::uint8_t> rgba;
  // The desktop's number for this image: a new shape gets a new number, a shape shown again
  // may keep its old one.
  std::uint64_t serial = 0;

  bool operator==(const CursorImage&) const = default;
  // Every pixel fully transparent: the desktop hides the pointer this way.
  bool isBlank() const;
};

// A point of the global desktop space, in points: the display registry's space (on X, the
// root window's coordinates).
struct CursorPoint {
  double x = 0;
  double y = 0;
  bool operator==(const CursorPoint&) const = default;
};

// Where the pointer is and what it looks like, for clients that draw it themselves.
//
// currentImage() and position() ask the display server and wait for its answer; safe from any
// thread. One shape watch at a time: start() replaces an earlier one; after stop() has
// returned, no change is reported any more (a report already posted is dropped).
class CursorSource {
 public:
  virtual ~CursorSource() = default;

  // None when the desktop shows no pointer image it will give out.
  virtual std::optional<CursorImage> currentImage() = 0;
  // None when the pointer is on no screen this program can see.
  virtual std::optional<CursorPoint> position() = 0;

  // Calls `onChange` on `executor` after the pointer's image changed (several changes in a row
  // may be reported once).
  virtual void startWatching(Executor& executor, std::function<void()> onChange) = 0;
  virtual void stopWatching() = 0;
};

enum class CursorSourceKind : std::uint8_t { simulated, x11 };

// simulated: a SimCursorSource with an arrow at the middle of a 1920x1080 desktop. x11: the X
// display `displayName` names ($DISPLAY when empty), through XFixes; null when it cannot be
// reached or has no XFIXES extension.
std::shared_ptr<CursorSource> makeCursorSource(CursorSourceKind kind, const std::string& displayName = {});

}  // namespace tavrel
