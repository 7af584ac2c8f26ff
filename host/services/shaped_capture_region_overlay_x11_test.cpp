// The capture outlines of two clients on the test's own Xvfb: the screen as the capture reads
// it shows the outlines only outside the regions the clients watch, the window takes no
// clicks, and a picture of it is left beside the build for a person to look at.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/manual_scheduler.h"
#include "host/services/shaped_capture_region_overlay.h"
#include "platform/display/linux/randr_display_registry.h"
#include "platform/overlay/linux/x11_overlay_windows.h"
#include "tests/support/missing_part.h"
#include "tests/support/png_file.h"
#include "tests/support/xvfb_server.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace tavrel {
namespace {

using PeepOverlay = CaptureRegionOverlayService::PeepOverlay;

TEST(ShapedCaptureRegionOverlayX11Test, OutlinesStayOutOfEveryCapturedRegionAndTakeNoClicks) {
  auto xvfb = testing::XvfbServer::start({.width = 1280, .height = 800});
  if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
  Display* probe = XOpenDisplay(xvfb->displayName().c_str());
  ASSERT_TRUE(probe);
  // The desktop: stripes the server repaints by itself, so every pixel has a known colour.
  const auto desktopColour = [](int x) -> std::uint32_t { return (x / 40) % 2 ? 0x3A5F8A : 0x6B8E5A; };
  for (int x = 0; x < 1280; x += 40) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = desktopColour(x);
    const Window stripe = XCreateWindow(probe, DefaultRootWindow(probe), x, 0, 40, 800, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow(probe, stripe);
  }
  XSync(probe, False);

  ManualScheduler scheduler;
  std::shared_ptr<DisplayRegistry> displays = RandrDisplayRegistry::open(xvfb->displayName().c_str());
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->screens().size(), 1u);
  DisplayInfo display;
  display.displayID = displays->screens()[0].id;
  std::shared_ptr<OverlayWindows> windows = X11OverlayWindows::open(xvfb->displayName().c_str());
  ASSERT_TRUE(windows);
  ShapedCaptureRegionOverlay overlay(scheduler, displays, windows);
  const std::vector<PeepOverlay> peeps{
      {{120, 160}, {390, 420}, {40, 60}, {300, 280}, {1170, 1260}, "a1b2c3d4"},
      {{700, 240}, {440, 300}, {0, 0}, {440, 300}, {880, 600}, ""},
  };
  scheduler.post([&] { overlay.show({{display, peeps}}); });
  scheduler.runUntilIdle();

  XImage* image = XGetImage(probe, DefaultRootWindow(probe), 0, 0, 1280, 800, AllPlanes, ZPixmap);
  ASSERT_TRUE(image);
  std::vector<std::uint32_t> screen;
  for (int y = 0; y < 800; ++y) {
    for (int x = 0; x < 1280; ++x) screen.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
  }
  XDestroyImage(image);
  const auto picturePath = std::filesystem::current_path() / "capture_outlines.png";
  ASSERT_TRUE(testing::writePng(picturePath, 1280, 800, screen));
  std::printf("picture of the capture outlines: %s\n", picturePath.c_str());

  // Inside each captured region every pixel is the desktop's: the clients see no outline.
  for (const auto& peep : peeps) {
    int strays = 0;
    for (int y = static_cast<int>(peep.captureOrigin.y); y < peep.captureOrigin.y + peep.captureSize.height; ++y) {
      for (int x = static_cast<int>(peep.captureOrigin.x); x < peep.captureOrigin.x + peep.captureSize.width; ++x) {
        if (screen[static_cast<std::size_t>(y) * 1280 + static_cast<std::size_t>(x)] != desktopColour(x)) ++strays;
      }
    }
    EXPECT_EQ(strays, 0) << peep.label;
  }
  // Just outside them, a person at the screen sees the frames.
  EXPECT_EQ(screen[158 * 1280 + 300], ShapedCaptureRegionOverlay::kCyan);
  EXPECT_EQ(screen[(240 + 300 + 2) * 1280 + 900], ShapedCaptureRegionOverlay::kCyan);

  // The window takes no clicks anywhere.
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  XQueryTree(probe, DefaultRootWindow(probe), &root, &parent, &children, &count);
  ASSERT_GT(count, 0u);
  const Window top = children[count - 1];  // the outlines, raised above the stripes
  XFree(children);
  char* title = nullptr;
  ASSERT_TRUE(XFetchName(probe, top, &title));
  EXPECT_STREQ(title, "Tavrel capture outlines");
  XFree(title);
  int rectangles = 0;
  int ordering = 0;
  XRectangle* input = XShapeGetRectangles(probe, top, ShapeInput, &rectangles, &ordering);
  EXPECT_EQ(rectangles, 0);
  if (input) XFree(input);

  scheduler.post([&] { overlay.hideAll(); });
  scheduler.runUntilIdle();
  XWindowAttributes attributes{};
  XGetWindowAttributes(probe, top, &attributes);
  EXPECT_EQ(attributes.map_state, IsUnmapped);
  XCloseDisplay(probe);
}

}  // namespace
}  // namespace tavrel
