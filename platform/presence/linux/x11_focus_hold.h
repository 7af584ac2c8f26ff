#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/presence/focus_hold.h"

typedef struct _XDisplay Display;

namespace tavrel {

// The focus of an X display, parked in an input-only, override-redirect window of ours placed
// off screen: no window manager frames it and nothing of it is drawn. It is mapped only while
// parked. Keys pressed meanwhile go to it, where they are counted and dropped. Idle time is the
// screen saver extension's. Its own connection; safe from any thread.
class X11FocusHold final : public FocusHold {
 public:
  static std::shared_ptr<X11FocusHold> open(const std::string& displayName = {});
  ~X11FocusHold() override;

  std::optional<FocusedWindow> focusedWindow() override;
  std::optional<double> secondsSinceLastInput() override;
  bool showsOwnWindow() override;
  std::int32_t ownProcessID() override;
  bool park() override;
  bool isParked() override;
  bool takeKeyPress() override;
  bool giveTo(std::uint64_t window) override;

  // The parking window, for tests that look at the display.
  std::uint64_t parkingWindow() const { return parking_; }

 private:
  X11FocusHold(Display* display, unsigned long parking);
  std::optional<std::int32_t> windowPid(unsigned long window);
  std::string windowName(unsigned long window);
  bool isViewable(unsigned long window);

  std::mutex lock_;
  Display* display_;
  unsigned long parking_;
};

}  // namespace tavrel
