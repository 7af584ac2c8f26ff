#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/display/virtual_displays.h"

struct _XDisplay;

namespace tavrel {

// Virtual displays on an X server as RandR 1.5 monitors of ours. A display is a monitor named
// as asked over a region of the root window, which grows (RRSetScreenSize) to hold it and
// shrinks back when it goes; where the driver offers a spare output (disconnected, driving no
// CRTC, in no monitor) the monitor names that output, else it has none. Its id is the one
// RandrDisplayRegistry gives that monitor: the output, or the name atom with the top bit set.
// Resizing and moving change the monitor; a mirror shares its source's rectangle; the
// person's own monitors move by their CRTCs. X has no negative coordinates: an arrangement
// that reaches left of or above the origin is shifted as a whole so that it starts there.
//
// A thread watches the server and reports a monitor of ours that someone else deleted.
class RandrVirtualDisplays final : public VirtualDisplays {
 public:
  // `displayName` null means $DISPLAY. Null when unreachable or without RandR 1.5.
  static std::unique_ptr<RandrVirtualDisplays> open(const char* displayName = nullptr);
  ~RandrVirtualDisplays() override;

  bool isAvailable() const override { return true; }
  DisplayPixelSize maximumDesktop() const override { return maximum_; }
  std::expected<DisplayID, VirtualDisplayRefusal> create(const VirtualDisplayDescriptor& descriptor, int x,
                                                         int y) override;
  std::vector<DisplayPixelSize> modes(DisplayID id) const override;
  int configure(const std::vector<DisplayConfigurationStep>& steps) override;
  void terminate(DisplayID id) override;
  std::vector<DisplayID> ownDisplays() const override;
  std::optional<std::uint32_t> serial(DisplayID id) const override;

 private:
  struct Own {
    unsigned long nameAtom = 0;
    unsigned long output = 0;  // 0: a monitor over a region
    VirtualDisplayDescriptor descriptor;
    DisplayPixelSize size;
    int x = 0;
    int y = 0;
    DisplayID mirrorOf = kNoDisplay;
  };
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
  };
  RandrVirtualDisplays(_XDisplay* display, _XDisplay* events, int wakeFd, DisplayPixelSize maximum);
  // The rectangle every display shows now, ours from our state.
  std::map<DisplayID, Rect> realRects() const;
  Rect rectOf(const Own& own) const;
  bool setMonitor(const Own& own, bool replace);
  // Grows or shrinks the root window to hold every display; false when the server refused.
  // `plannedReal`: where the person's own monitors are about to be, when they move.
  bool fitFrameBuffer(bool allowShrink, const std::map<DisplayID, Rect>* plannedReal = nullptr);
  unsigned long spareOutput() const;
  void watch();

  mutable std::mutex mutex_;
  _XDisplay* display_;
  _XDisplay* events_;
  int wakeFd_;
  DisplayPixelSize maximum_;
  std::map<DisplayID, Own> own_;
  std::thread watcher_;
};

}  // namespace tavrel
