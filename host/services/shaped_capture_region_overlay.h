#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "host/ports/desktop_services.h"
#include "platform/display/display_registry.h"
#include "platform/overlay/overlay_windows.h"

namespace tavrel {

// The outlines of what each client watches, over the displays of an X session. The capture
// reads the frame buffer, so anything drawn inside a captured region would reach that
// client's picture: every captured region is a hole in the window (nothing is drawn there and
// clicks pass), the frames are drawn just outside their regions, the labels above, below or
// beside them, and the part a client's screen shows is marked by yellow bars along the outside of
// its frame. The red tint of everything else needs a compositing manager to be see-through
// and is left out without one. Main actor only.
class ShapedCaptureRegionOverlay final : public CaptureRegionOverlayService {
 public:
  // A peep in its window's space (pixels, y down), as last handed to the window.
  struct DrawnPeep {
    Rect captureRect;
    Rect visibleRect;
    Size capturePixels;
    std::string label;
    bool operator==(const DrawnPeep&) const = default;
  };

  static constexpr std::uint32_t kRed = 0xFF3B30;
  static constexpr std::uint32_t kCyan = 0x32ADE6;
  static constexpr std::uint32_t kYellow = 0xFFCC00;
  static constexpr int kFrameWidth = 4;
  static constexpr int kVisibleBarWidth = 3;

  ShapedCaptureRegionOverlay(Executor& mainActor, std::shared_ptr<DisplayRegistry> displays,
                             std::shared_ptr<OverlayWindows> windows);
  ~ShapedCaptureRegionOverlay() override;

  void show(const std::vector<std::pair<DisplayInfo, std::vector<PeepOverlay>>>& entries) override;
  void hideAll() override;

  // What the peeps of one window draw, in a window of `size`.
  static OverlayPicture picture(const std::vector<DrawnPeep>& peeps, OverlaySize size, const OverlayWindows& windows);
  // The frame's label of one peep: its name (or "PEEP-HOLE") and its sizes.
  static std::string captureLabel(const DrawnPeep& peep);
  // "label:1920.0x1080.0,..." sorted, as logged.
  static std::string signature(const std::vector<PeepOverlay>& peeps);

 private:
  struct Pane {
    std::unique_ptr<OverlayWindow> window;
    bool isVisible = false;
    std::vector<DrawnPeep> lastDrawn;
    std::string lastLoggedSignature;
  };

  std::optional<DisplayScreen> screen(std::uint32_t displayID) const;
  Pane& pane(std::uint32_t displayID, const DisplayScreen& screen);
  void update(Pane& pane, const std::vector<PeepOverlay>& peeps, const DisplayScreen& screen,
              std::uint32_t displayID);
  void hidePane(Pane& pane);

  Executor& mainActor_;
  std::shared_ptr<DisplayRegistry> displays_;
  std::shared_ptr<OverlayWindows> windows_;
  std::map<std::uint32_t, Pane> panes_;
};

}  // namespace tavrel
