#include "platform/overlay/linux/x11_overlay_windows.h"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <string>
#include <vector>

#include "platform/x11/x11_errors.h"

namespace tavrel {

namespace {

constexpr int kLabelPadding = 4;
constexpr unsigned short kLabelPlateAlpha = 0xB3B3;  // black at 0.7

XRectangle toX(const OverlayRect& rect) {
  return {static_cast<short>(rect.x), static_cast<short>(rect.y),
          static_cast<unsigned short>(std::max(rect.width, 0)), static_cast<unsigned short>(std::max(rect.height, 0))};
}

XRenderColor renderColor(std::uint32_t argb, bool withAlpha) {
  const unsigned alpha = withAlpha ? (argb >> 24) & 0xff : 0xff;
  // Render colours are premultiplied.
  auto channel = [alpha](std::uint32_t value) {
    return static_cast<unsigned short>((value & 0xff) * alpha * 0x101 / 0xff);
  };
  return {channel(argb >> 16), channel(argb >> 8), channel(argb), static_cast<unsigned short>(alpha * 0x101)};
}

bool compositing(Display* display) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  const Atom selection = XInternAtom(display, name.c_str(), False);
  return XGetSelectionOwner(display, selection) != None;
}

class X11OverlayWindow final : public OverlayWindow {
 public:
  X11OverlayWindow(Display* display, XftFont* font, const OverlayRect& frame)
      : display_(display), font_(font), frame_(frame), blends_(compositing(display)) {
    const int screen = DefaultScreen(display_);
    XVisualInfo info{};
    if (blends_ && XMatchVisualInfo(display_, screen, 32, TrueColor, &info)) {
      visual_ = info.visual;
      depth_ = 32;
      colormap_ = XCreateColormap(display_, RootWindow(display_, screen), visual_, AllocNone);
      ownsColormap_ = true;
    } else {
      blends_ = false;
      visual_ = DefaultVisual(display_, screen);
      depth_ = DefaultDepth(display_, screen);
      colormap_ = DefaultColormap(display_, screen);
    }
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.colormap = colormap_;
    attributes.border_pixel = 0;
    attributes.background_pixel = 0;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), frame.x, frame.y, size(frame.width),
                            size(frame.height), 0, depth_, InputOutput, visual_,
                            CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixel, &attributes);
    XStoreName(display_, window_, "Tavrel capture outlines");
    // No input anywhere: clicks and the pointer go to the windows beneath.
    XShapeCombineRectangles(display_, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    // Nothing drawn yet: nothing of the window shows.
    XShapeCombineRectangles(display_, window_, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XFlush(display_);
  }

  ~X11OverlayWindow() override {
    XDestroyWindow(display_, window_);
    if (pixmap_) XFreePixmap(display_, pixmap_);
    if (ownsColormap_) XFreeColormap(display_, colormap_);
    XSync(display_, False);
  }

  void setFrame(const OverlayRect& frame) override {
    frame_ = frame;
    XMoveResizeWindow(display_, window_, frame.x, frame.y, size(frame.width), size(frame.height));
    XSync(display_, False);
  }
  OverlayRect frame() const override { return frame_; }

  void draw(const OverlayPicture& picture) override {
    const unsigned width = size(frame_.width);
    const unsigned height = size(frame_.height);
    const Pixmap pixmap = XCreatePixmap(display_, window_, width, height, static_cast<unsigned>(depth_));
    XftDraw* draw = XftDrawCreate(display_, pixmap, visual_, colormap_);
    const XRenderColor clear{0, 0, 0, 0};
    XRenderFillRectangle(display_, PictOpSrc, XftDrawPicture(draw), &clear, 0, 0, width, height);
    std::vector<XRectangle> drawn;
    if (blends_) {
      for (const auto& tint : picture.tints) fill(draw, tint, drawn);
    }
    for (const auto& solid : picture.fills) fill(draw, solid, drawn);
    for (const auto& label : picture.labels) drawLabel(draw, label, drawn);
    XftDrawDestroy(draw);

    XSetWindowBackgroundPixmap(display_, window_, pixmap);
    if (pixmap_) XFreePixmap(display_, pixmap_);
    pixmap_ = pixmap;
    XShapeCombineRectangles(display_, window_, ShapeBounding, 0, 0, drawn.data(), static_cast<int>(drawn.size()),
                            ShapeSet, Unsorted);
    std::vector<XRectangle> holes;
    for (const auto& hole : picture.holes) holes.push_back(toX(hole));
    if (!holes.empty()) {
      XShapeCombineRectangles(display_, window_, ShapeBounding, 0, 0, holes.data(), static_cast<int>(holes.size()),
                              ShapeSubtract, Unsorted);
    }
    XClearWindow(display_, window_);
    // Windows raised since are put back beneath the outlines.
    XRaiseWindow(display_, window_);
    XSync(display_, False);
  }

  void show() override {
    XMapRaised(display_, window_);
    XSync(display_, False);
  }
  void hide() override {
    XUnmapWindow(display_, window_);
    XSync(display_, False);
  }

 private:
  static unsigned size(int value) { return static_cast<unsigned>(std::max(value, 1)); }

  void fill(XftDraw* draw, const OverlayFill& fill, std::vector<XRectangle>& drawn) {
    if (fill.rect.width <= 0 || fill.rect.height <= 0) return;
    XftColor color{};
    color.color = renderColor(fill.argb, blends_);
    XftDrawRect(draw, &color, fill.rect.x, fill.rect.y, static_cast<unsigned>(fill.rect.width),
                static_cast<unsigned>(fill.rect.height));
    drawn.push_back(toX(fill.rect));
  }

  void drawLabel(XftDraw* draw, const OverlayLabel& label, std::vector<XRectangle>& drawn) {
    XGlyphInfo extents{};
    const auto* text = reinterpret_cast<const FcChar8*>(label.text.data());
    XftTextExtentsUtf8(display_, font_, text, static_cast<int>(label.text.size()), &extents);
    const OverlayRect plate{label.x, label.y, extents.xOff + 2 * kLabelPadding, font_->height + 2 * kLabelPadding};
    XftColor background{};
    background.color = blends_ ? XRenderColor{0, 0, 0, kLabelPlateAlpha} : XRenderColor{0, 0, 0, 0xffff};
    XftDrawRect(draw, &background, plate.x, plate.y, static_cast<unsigned>(plate.width),
                static_cast<unsigned>(plate.height));
    XftColor foreground{};
    foreground.color = renderColor(0xff000000u | label.rgb, true);
    XftDrawStringUtf8(draw, &foreground, font_, label.x + kLabelPadding, label.y + kLabelPadding + font_->ascent,
                      text, static_cast<int>(label.text.size()));
    drawn.push_back(toX(plate));
  }

  Display* display_;
  XftFont* font_;
  OverlayRect frame_;
  bool blends_;
  Visual* visual_ = nullptr;
  int depth_ = 24;
  Colormap colormap_ = 0;
  bool ownsColormap_ = false;
  Window window_ = 0;
  Pixmap pixmap_ = 0;
};

}  // namespace

std::unique_ptr<X11OverlayWindows> X11OverlayWindows::open(const char* displayName) {
  Display* display = openX11Display(displayName);
  if (!display) return nullptr;
  int eventBase = 0;
  int errorBase = 0;
  if (!XShapeQueryExtension(display, &eventBase, &errorBase)) {
    closeX11Display(display);
    return nullptr;
  }
  int major = 1;
  int minor = 0;
  // Input shapes came with SHAPE 1.1: without them the windows would swallow clicks.
  if (!XShapeQueryVersion(display, &major, &minor) || (major == 1 && minor < 1)) {
    closeX11Display(display);
    return nullptr;
  }
  XftFont* font = XftFontOpenName(display, DefaultScreen(display), "monospace:bold:pixelsize=13");
  if (!font) {
    closeX11Display(display);
    return nullptr;
  }
  return std::unique_ptr<X11OverlayWindows>(new X11OverlayWindows(display, font));
}

X11OverlayWindows::~X11OverlayWindows() {
  XftFontClose(display_, font_);
  closeX11Display(display_);
}

std::unique_ptr<OverlayWindow> X11OverlayWindows::make(const OverlayRect& frame) {
  return std::make_unique<X11OverlayWindow>(display_, font_, frame);
}

OverlaySize X11OverlayWindows::labelSize(const std::string& text) const {
  XGlyphInfo extents{};
  XftTextExtentsUtf8(display_, font_, reinterpret_cast<const FcChar8*>(text.data()), static_cast<int>(text.size()),
                     &extents);
  return {extents.xOff + 2 * kLabelPadding, font_->height + 2 * kLabelPadding};
}

bool X11OverlayWindows::blends() const { return compositing(display_); }

}  // namespace tavrel
