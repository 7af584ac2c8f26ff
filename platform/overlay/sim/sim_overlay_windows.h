#pragma once

#include <memory>
#include <vector>

#include "platform/overlay/overlay_windows.h"

namespace tavrel {

// Overlay windows that only record what they were told: their frame, the last picture,
// whether they show, and how often they were drawn. Labels are 8 pixels a character and 18
// high.
class SimOverlayWindows final : public OverlayWindows {
 public:
  struct Record {
    OverlayRect frame;
    OverlayPicture picture;
    bool visible = false;
    int draws = 0;
    int shows = 0;
    bool alive = true;
  };

  std::unique_ptr<OverlayWindow> make(const OverlayRect& frame) override;
  OverlaySize labelSize(const std::string& text) const override;
  bool blends() const override { return blends_; }
  void setBlends(bool blends) { blends_ = blends; }

  // Every window made, in order of making; a destroyed window's record stays with alive false.
  const std::vector<std::shared_ptr<Record>>& windows() const { return windows_; }

 private:
  std::vector<std::shared_ptr<Record>> windows_;
  bool blends_ = true;
};

}  // namespace tavrel
