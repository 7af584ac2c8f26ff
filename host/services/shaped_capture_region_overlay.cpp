#include "host/services/shaped_capture_region_overlay.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

namespace {

constexpr std::uint32_t kTintAlpha = 0x1F;  // 0.12
constexpr int kLabelGap = 2;

// The whole pixels a rectangle of points touches.
OverlayRect pixels(const Rect& rect) {
  const int x0 = static_cast<int>(std::floor(rect.origin.x));
  const int y0 = static_cast<int>(std::floor(rect.origin.y));
  const int x1 = static_cast<int>(std::ceil(rect.origin.x + rect.size.width));
  const int y1 = static_cast<int>(std::ceil(rect.origin.y + rect.size.height));
  return {x0, y0, x1 - x0, y1 - y0};
}

bool drawable(const Rect& rect) { return rect.size.width > 1 && rect.size.height > 1; }

std::string wholeSize(double width, double height) {
  return fmt::format("{}\u00d7{}", static_cast<long long>(std::trunc(width)), static_cast<long long>(std::trunc(height)));
}

std::string decimal(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::abs(value) < 1e15) return fmt::format("{:.1f}", value);
  return fmt::format("{}", value);
}

// A ring `width` wide just outside `inner`.
void ring(const OverlayRect& inner, int width, std::uint32_t rgb, std::vector<OverlayFill>& fills) {
  const std::uint32_t argb = 0xFF000000u | rgb;
  const int outerWidth = inner.width + 2 * width;
  fills.push_back({{inner.x - width, inner.y - width, outerWidth, width}, argb});
  fills.push_back({{inner.x - width, inner.y + inner.height, outerWidth, width}, argb});
  fills.push_back({{inner.x - width, inner.y, width, inner.height}, argb});
  fills.push_back({{inner.x + inner.width, inner.y, width, inner.height}, argb});
}

bool overlaps(const OverlayRect& a, const OverlayRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The first candidate place where a label lies whole inside the window, outside every
// captured region and clear of the labels already placed; the first candidate when none is
// (the window and the holes clip it).
OverlayRect placeLabel(std::initializer_list<std::pair<int, int>> candidates, OverlaySize label, OverlaySize window,
                       const OverlayPicture& picture, const std::vector<OverlayRect>& placed) {
  for (const auto& [x, y] : candidates) {
    const OverlayRect rect{x, y, label.width, label.height};
    if (x < 0 || y < 0 || x + label.width > window.width || y + label.height > window.height) continue;
    const auto clear = [&](const OverlayRect& other) { return !overlaps(rect, other); };
    if (std::all_of(picture.holes.begin(), picture.holes.end(), clear) &&
        std::all_of(placed.begin(), placed.end(), clear)) {
      return rect;
    }
  }
  const auto& [x, y] = *candidates.begin();
  return {x, y, label.width, label.height};
}

}  // namespace

ShapedCaptureRegionOverlay::ShapedCaptureRegionOverlay(Executor& mainActor, std::shared_ptr<DisplayRegistry> displays,
                                                       std::shared_ptr<OverlayWindows> windows)
    : mainActor_(mainActor), displays_(std::move(displays)), windows_(std::move(windows)) {}

ShapedCaptureRegionOverlay::~ShapedCaptureRegionOverlay() = default;

std::string ShapedCaptureRegionOverlay::captureLabel(const DrawnPeep& peep) {
  return (peep.label.empty() ? std::string("PEEP-HOLE") : peep.label) + "  " +
         wholeSize(peep.captureRect.size.width, peep.captureRect.size.height) + " pt  \u00b7  " +
         wholeSize(peep.capturePixels.width, peep.capturePixels.height) + " px";
}

std::string ShapedCaptureRegionOverlay::signature(const std::vector<PeepOverlay>& peeps) {
  std::vector<std::string> parts;
  for (const auto& peep : peeps) {
    parts.push_back(peep.label + ":" + decimal(peep.capturePixels.width) + "x" + decimal(peep.capturePixels.height));
  }
  std::sort(parts.begin(), parts.end());
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += ",";
    text += part;
  }
  return text;
}

OverlayPicture ShapedCaptureRegionOverlay::picture(const std::vector<DrawnPeep>& peeps, OverlaySize size,
                                                   const OverlayWindows& windows) {
  OverlayPicture picture;
  for (const auto& peep : peeps) {
    if (drawable(peep.captureRect)) picture.holes.push_back(pixels(peep.captureRect));
  }
  if (picture.holes.empty()) return picture;
  picture.tints.push_back({{0, 0, size.width, size.height}, (kTintAlpha << 24) | kRed});
  std::vector<OverlayRect> placed;
  for (const auto& peep : peeps) {
    if (!drawable(peep.captureRect)) continue;
    const OverlayRect capture = pixels(peep.captureRect);
    ring(capture, kFrameWidth, kCyan, picture.fills);
    const int left = capture.x - kFrameWidth;
    const int top = capture.y - kFrameWidth;
    const int right = capture.x + capture.width + kFrameWidth;
    const int bottom = capture.y + capture.height + kFrameWidth;
    // Above the frame, below it, beside it on the right or on the left.
    const std::string text = captureLabel(peep);
    const OverlaySize captureSize = windows.labelSize(text);
    const OverlayRect captureLabelRect = placeLabel(
        {{left, top - kLabelGap - captureSize.height},
         {left, bottom + kVisibleBarWidth + kLabelGap},
         {right + kVisibleBarWidth + kLabelGap, std::max(top, 0)},
         {left - kLabelGap - captureSize.width, std::max(top, 0)}},
        captureSize, size, picture, placed);
    placed.push_back(captureLabelRect);
    picture.labels.push_back({captureLabelRect.x, captureLabelRect.y, text, kCyan});
    if (!drawable(peep.visibleRect)) continue;
    // The visible part lies inside the captured region: it is marked from outside, by bars
    // along the frame's bottom and right edges that span it.
    const OverlayRect visible = pixels(peep.visibleRect);
    const std::uint32_t yellow = 0xFF000000u | kYellow;
    picture.fills.push_back({{visible.x, bottom, visible.width, kVisibleBarWidth}, yellow});
    picture.fills.push_back({{right, visible.y, kVisibleBarWidth, visible.height}, yellow});
    const std::string visibleText =
        "VISIBLE  " + wholeSize(peep.visibleRect.size.width, peep.visibleRect.size.height) + " pt";
    const OverlaySize visibleSize = windows.labelSize(visibleText);
    const int below = bottom + kVisibleBarWidth + kLabelGap;
    const int beside = right + kVisibleBarWidth + kLabelGap;
    const OverlayRect visibleLabelRect = placeLabel(
        {{visible.x, below},
         {visible.x, below + captureSize.height + kLabelGap},
         {beside, visible.y},
         {beside, std::max(top, 0) + captureSize.height + kLabelGap},
         {left - kLabelGap - visibleSize.width, visible.y},
         {left, top - 2 * (kLabelGap + captureSize.height)}},
        visibleSize, size, picture, placed);
    placed.push_back(visibleLabelRect);
    picture.labels.push_back({visibleLabelRect.x, visibleLabelRect.y, visibleText, kYellow});
  }
  return picture;
}

std::optional<DisplayScreen> ShapedCaptureRegionOverlay::screen(std::uint32_t displayID) const {
  for (const auto& screen : displays_->screens()) {
    if (screen.id == displayID) return screen;
  }
  return std::nullopt;
}

void ShapedCaptureRegionOverlay::show(const std::vector<std::pair<DisplayInfo, std::vector<PeepOverlay>>>& entries) {
  requireOn(mainActor_);
  std::set<std::uint32_t> shown;
  for (const auto& [info, peeps] : entries) {
    if (peeps.empty()) continue;
    auto found = screen(info.displayID);
    if (!found && entries.size() == 1) {
      const auto screens = displays_->screens();
      if (!screens.empty()) found = screens.front();
    }
    if (!found) {
      TavrelLogSink::emit("TavrelMac overlay: no screen for display " + std::to_string(info.displayID));
      continue;
    }
    shown.insert(info.displayID);
    update(pane(info.displayID, *found), peeps, *found, info.displayID);
  }
  for (auto& [id, pane] : panes_) {
    if (!shown.contains(id) && pane.isVisible) hidePane(pane);
  }
}

void ShapedCaptureRegionOverlay::hideAll() {
  requireOn(mainActor_);
  for (auto& [id, pane] : panes_) {
    if (pane.isVisible) hidePane(pane);
  }
}

ShapedCaptureRegionOverlay::Pane& ShapedCaptureRegionOverlay::pane(std::uint32_t displayID,
                                                                   const DisplayScreen& screen) {
  const OverlayRect frame = pixels(Rect{{screen.frame.x * screen.scale, screen.frame.y * screen.scale},
                                        {screen.frame.width * screen.scale, screen.frame.height * screen.scale}});
  if (const auto existing = panes_.find(displayID); existing != panes_.end()) {
    if (existing->second.window->frame() != frame) {
      existing->second.window->setFrame(frame);
      // The old picture was laid out for the old size.
      existing->second.lastDrawn.clear();
    }
    return existing->second;
  }
  const auto screens = displays_->screens();
  std::erase_if(panes_, [&](const auto& entry) {
    return std::none_of(screens.begin(), screens.end(), [&](const auto& s) { return s.id == entry.first; });
  });
  Pane& made = panes_[displayID];
  made.window = windows_->make(frame);
  return made;
}

void ShapedCaptureRegionOverlay::update(Pane& pane, const std::vector<PeepOverlay>& peeps, const DisplayScreen& screen,
                                        std::uint32_t displayID) {
  // Points of the display become the window's pixels; both count from the top-left corner.
  const double scale = screen.scale;
  auto toWindow = [scale](Point origin, Size size) {
    return Rect{{origin.x * scale, origin.y * scale}, {size.width * scale, size.height * scale}};
  };
  std::vector<DrawnPeep> drawn;
  for (const auto& peep : peeps) {
    const Point visibleOrigin{peep.captureOrigin.x + peep.localOffset.x, peep.captureOrigin.y + peep.localOffset.y};
    drawn.push_back({toWindow(peep.captureOrigin, peep.captureSize), toWindow(visibleOrigin, peep.visibleSize),
                     peep.capturePixels, peep.label});
  }
  if (drawn == pane.lastDrawn && pane.isVisible) return;
  pane.lastDrawn = drawn;
  const std::string logged = signature(peeps);
  if (logged != pane.lastLoggedSignature) {
    pane.lastLoggedSignature = logged;
    TavrelLogSink::emit("TavrelMac overlay: peeps=%d %@ display=%u", static_cast<std::int64_t>(peeps.size()), logged,
                        displayID);
  }
  const OverlayRect frame = pane.window->frame();
  pane.window->draw(picture(drawn, {frame.width, frame.height}, *windows_));
  if (!pane.isVisible) {
    pane.isVisible = true;
    pane.window->show();
  }
}

void ShapedCaptureRegionOverlay::hidePane(Pane& pane) {
  pane.isVisible = false;
  pane.window->hide();
  pane.lastLoggedSignature.clear();
  pane.lastDrawn.clear();
  pane.window->draw({});
}

}  // namespace tavrel
