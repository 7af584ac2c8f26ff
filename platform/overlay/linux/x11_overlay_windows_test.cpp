// Overlay windows on the test's own Xvfb: what they draw, where they let the desktop and the
// pointer through, and a picture of them for a person to look at.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <filesystem>

#include "platform/overlay/linux/x11_overlay_windows.h"
#include "tests/support/missing_part.h"
#include "tests/support/png_file.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

constexpr std::uint32_t kDesktop = 0x2060A0;
constexpr std::uint32_t kCyan = 0x32ADE6;

bool overlaps(const XRectangle& a, const OverlayRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

class X11OverlayWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = testing::XvfbServer::start({.width = 800, .height = 600});
    if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
    probe = XOpenDisplay(xvfb->displayName().c_str());
    ASSERT_TRUE(probe);
    // The desktop: a window the server repaints by itself when the outlines leave.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = kDesktop;
    desktop = XCreateWindow(probe, DefaultRootWindow(probe), 0, 0, 800, 600, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow(probe, desktop);
    XSync(probe, False);
    windows = X11OverlayWindows::open(xvfb->displayName().c_str());
    ASSERT_TRUE(windows);
  }
  void TearDown() override {
    if (probe) XCloseDisplay(probe);
  }

  // The screen as the capture reads it.
  std::vector<std::uint32_t> grab(int x, int y, int width, int height) {
    XImage* image = XGetImage(probe, DefaultRootWindow(probe), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    std::vector<std::uint32_t> pixels;
    for (int row = 0; row < height; ++row) {
      for (int column = 0; column < width; ++column) {
        pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, column, row)) & 0xFFFFFF);
      }
    }
    XDestroyImage(image);
    return pixels;
  }

  Window overlayWindow() {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(probe, DefaultRootWindow(probe), &root, &parent, &children, &count);
    Window found = 0;
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      if (children[i] != desktop && XFetchName(probe, children[i], &name) && name) {
        if (std::string(name) == "Tavrel capture outlines") found = children[i];
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  }

  std::optional<testing::XvfbServer> xvfb;
  std::unique_ptr<X11OverlayWindows> windows;
  Display* probe = nullptr;
  Window desktop = 0;
};

TEST_F(X11OverlayWindowsTest, DrawsAroundTheHolesTakesNoInputAndLeavesThePictureInside) {
  EXPECT_FALSE(windows->blends());  // no compositing manager on a bare Xvfb
  auto window = windows->make({0, 0, 800, 600});
  const OverlayRect captured{200, 150, 300, 200};
  OverlayPicture picture;
  picture.tints.push_back({{0, 0, 800, 600}, 0x1FFF3B30});
  picture.fills.push_back({{196, 146, 308, 4}, 0xFF000000u | kCyan});
  picture.fills.push_back({{196, 350, 308, 4}, 0xFF000000u | kCyan});
  picture.fills.push_back({{196, 150, 4, 200}, 0xFF000000u | kCyan});
  picture.fills.push_back({{500, 150, 4, 200}, 0xFF000000u | kCyan});
  // A fill that strays into the captured region is cut away by the hole.
  picture.fills.push_back({{180, 250, 60, 10}, 0xFFFFCC00});
  picture.labels.push_back({196, 146 - 2 - windows->labelSize("a1b2c3d4").height, "a1b2c3d4  300\u00d7200 pt", kCyan});
  picture.holes.push_back(captured);
  window->draw(picture);
  window->show();

  const Window native = overlayWindow();
  ASSERT_NE(native, 0u);
  XWindowAttributes attributes{};
  XGetWindowAttributes(probe, native, &attributes);
  EXPECT_TRUE(attributes.override_redirect);
  EXPECT_EQ(attributes.map_state, IsViewable);
  int count = 0;
  int ordering = 0;
  XRectangle* input = XShapeGetRectangles(probe, native, ShapeInput, &count, &ordering);
  EXPECT_EQ(count, 0) << "the outlines take the pointer's clicks";
  if (input) XFree(input);
  XRectangle* bounding = XShapeGetRectangles(probe, native, ShapeBounding, &count, &ordering);
  ASSERT_GT(count, 0);
  for (int i = 0; i < count; ++i) EXPECT_FALSE(overlaps(bounding[i], captured)) << "rectangle " << i;
  if (bounding) XFree(bounding);

  // The captured region reads as the desktop; the frame reads cyan; without blending the
  // tint is left out, so the desktop around shows as it is.
  const auto inside = grab(captured.x, captured.y, captured.width, captured.height);
  EXPECT_EQ(std::count(inside.begin(), inside.end(), kDesktop), static_cast<long>(inside.size()));
  EXPECT_EQ(grab(198, 148, 1, 1)[0], kCyan);
  EXPECT_EQ(grab(50, 550, 1, 1)[0], kDesktop);

  const auto picturePath = std::filesystem::current_path() / "capture_outlines_x11.png";
  ASSERT_TRUE(testing::writePng(picturePath, 800, 600, grab(0, 0, 800, 600)));
  std::printf("picture of the outlines: %s\n", picturePath.c_str());

  window->hide();
  XGetWindowAttributes(probe, native, &attributes);
  EXPECT_EQ(attributes.map_state, IsUnmapped);
  EXPECT_EQ(grab(198, 148, 1, 1)[0], kDesktop);
}

TEST_F(X11OverlayWindowsTest, MovesWithItsFrameAndIsGoneWhenDestroyed) {
  auto window = windows->make({0, 0, 400, 300});
  window->setFrame({100, 50, 400, 300});
  EXPECT_EQ(window->frame(), (OverlayRect{100, 50, 400, 300}));
  window->draw({.fills = {{{0, 0, 10, 10}, 0xFFFF0000}}});
  window->show();
  EXPECT_EQ(grab(105, 55, 1, 1)[0], 0xFF0000u);
  window.reset();
  XSync(probe, False);
  EXPECT_EQ(overlayWindow(), 0u);
  EXPECT_EQ(grab(105, 55, 1, 1)[0], kDesktop);
}

}  // namespace
}  // namespace tavrel
