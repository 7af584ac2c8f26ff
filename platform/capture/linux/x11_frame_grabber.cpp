#include "platform/capture/linux/x11_frame_grabber.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>

#include "base/clock.h"
#include "platform/capture/linux/bgrx_scaler.h"
#include "platform/capture/linux/bgrx_to_yuv420.h"
#include "platform/x11/x11_errors.h"

namespace tavrel {
namespace {

// Pictures kept for reuse: one being coded, one being captured and a couple queued between.
// When every one is out, a picture of its own is made and converted whole.
constexpr std::size_t kKeptPictures = 4;
// A picture stale in more areas than this, or over more than half of it, is converted whole:
// one pass, one read of the screen.
constexpr std::size_t kMaxStaleAreas = 32;

PixelArea pixelsOf(const DisplayRect& r) {
  const int x0 = static_cast<int>(std::floor(r.x));
  const int y0 = static_cast<int>(std::floor(r.y));
  return {x0, y0, static_cast<int>(std::ceil(r.x + r.width)) - x0, static_cast<int>(std::ceil(r.y + r.height)) - y0};
}

}  // namespace

struct X11FrameGrabber::Shared {
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  int width = 0;
  int height = 0;
};

std::unique_ptr<X11FrameGrabber> X11FrameGrabber::open(const std::string& displayName, CaptureError* error) {
  Display* display = openX11Display(displayName.empty() ? nullptr : displayName.c_str());
  if (!display) {
    if (error) *error = captureStreamError(kCaptureInterrupted, "The X server could not be reached.");
    return nullptr;
  }
  if (!XShmQueryExtension(display)) {
    closeX11Display(display);
    if (error) *error = captureStreamError(kCaptureUserDeclined, "The X server offers no shared-memory images.");
    return nullptr;
  }
  return std::unique_ptr<X11FrameGrabber>(new X11FrameGrabber(display));
}

X11FrameGrabber::X11FrameGrabber(_XDisplay* display) : display_(display), scaler_(std::make_unique<BgrxScaler>()) {}

X11FrameGrabber::~X11FrameGrabber() {
  release();
  closeX11Display(display_);
}

void X11FrameGrabber::release() {
  if (!shared_) return;
  XShmDetach(display_, &shared_->info);
  XSync(display_, False);
  takeX11Error();
  if (shared_->image) XDestroyImage(shared_->image);  // frees the struct; data is shared memory
  if (shared_->info.shmaddr) shmdt(shared_->info.shmaddr);
  shared_.reset();
}

bool X11FrameGrabber::prepare(int width, int height) {
  if (shared_ && shared_->width == width && shared_->height == height) return true;
  release();
  auto shared = std::make_unique<Shared>();
  const int screen = DefaultScreen(display_);
  shared->image = XShmCreateImage(display_, DefaultVisual(display_, screen), static_cast<unsigned>(DefaultDepth(display_, screen)),
                                  ZPixmap, nullptr, &shared->info, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height));
  if (!shared->image || shared->image->bits_per_pixel != 32) {
    if (shared->image) XDestroyImage(shared->image);
    return false;
  }
  const auto bytes = static_cast<std::size_t>(shared->image->bytes_per_line) * static_cast<std::size_t>(height);
  shared->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shared->info.shmid < 0) {
    XDestroyImage(shared->image);
    return false;
  }
  shared->info.shmaddr = static_cast<char*>(shmat(shared->info.shmid, nullptr, 0));
  shared->image->data = shared->info.shmaddr;
  shared->info.readOnly = False;
  const bool attached = shared->info.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display_, &shared->info);
  XSync(display_, False);
  // Marked for removal at once: the segment goes away with the last detach, even after a crash.
  shmctl(shared->info.shmid, IPC_RMID, nullptr);
  if (!attached || takeX11Error() != 0) {
    if (shared->info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shared->info.shmaddr);
    shared->image->data = nullptr;
    XDestroyImage(shared->image);
    return false;
  }
  shared->width = width;
  shared->height = height;
  shared_ = std::move(shared);
  return true;
}

// The pointer's image as the server has it now, and where it lands in the picture.
struct X11FrameGrabber::Cursor {
  XFixesCursorImage* image = nullptr;
  PixelArea area;
  Cursor(XFixesCursorImage* fetched, int originX, int originY, int width, int height) : image(fetched) {
    if (image) {
      area = evenOutward({image->x - image->xhot - originX, image->y - image->yhot - originY,
                          static_cast<int>(image->width), static_cast<int>(image->height)},
                         width, height);
    }
  }
  ~Cursor() {
    if (image) XFree(image);
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
};

// Only rows firstRow ... firstRow + rows - 1 were read afresh: the cursor goes over those alone,
// since the others still hold a cursor drawn earlier.
void X11FrameGrabber::drawCursor(const Cursor& pointer, int originX, int originY, int firstRow, int rows) {
  const XFixesCursorImage* cursor = pointer.image;
  if (!cursor) return;
  auto* base = reinterpret_cast<std::uint8_t*>(shared_->image->data);
  const int stride = shared_->image->bytes_per_line;
  const int left = cursor->x - cursor->xhot - originX;
  const int top = cursor->y - cursor->yhot - originY;
  for (int cy = 0; cy < cursor->height; ++cy) {
    const int y = top + cy;
    if (y < firstRow || y >= firstRow + rows) continue;
    for (int cx = 0; cx < cursor->width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= shared_->width) continue;
      // XFixes hands out premultiplied ARGB in unsigned longs.
      const auto argb = static_cast<std::uint32_t>(cursor->pixels[cy * cursor->width + cx]);
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* px = base + static_cast<std::ptrdiff_t>(y) * stride + x * 4;
      const std::uint32_t keep = 255 - alpha;
      px[0] = static_cast<std::uint8_t>((argb & 0xff) + px[0] * keep / 255);
      px[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xff) + px[1] * keep / 255);
      px[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xff) + px[2] * keep / 255);
    }
  }
}

bool X11FrameGrabber::isBgrx() const {
  const XImage& image = *shared_->image;
  return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000 &&
         image.green_mask == 0xff00 && image.blue_mask == 0xff;
}

X11FrameGrabber::Slot* X11FrameGrabber::takeSlot(PixelFormat format, int outWidth, int outHeight) {
  if (slotFormat_ != format || slotWidth_ != outWidth || slotHeight_ != outHeight) {
    slots_.clear();
    slotFormat_ = format;
    slotWidth_ = outWidth;
    slotHeight_ = outHeight;
  }
  // Only this grabber still holds it: its taker is done with it.
  for (auto& slot : slots_) {
    if (slot.buffer.use_count() == 1) return &slot;
  }
  if (slots_.size() >= kKeptPictures) return nullptr;
  auto buffer = PixelBuffer::make(format, outWidth, outHeight);
  if (!buffer) return nullptr;
  slots_.push_back(Slot{std::move(buffer), {}, true});
  return &slots_.back();
}

bool X11FrameGrabber::keepSpare() {
  if (slots_.empty() || slots_.size() >= kKeptPictures) return false;
  auto buffer = PixelBuffer::make(slotFormat_, slotWidth_, slotHeight_);
  if (!buffer) return false;
  slots_.push_back(Slot{std::move(buffer), {}, true});
  return true;
}

void X11FrameGrabber::markChanged(std::optional<std::span<const DisplayRect>> changed, int width, int height) {
  for (auto& slot : slots_) {
    if (slot.wholeStale) continue;
    if (changed) {
      for (const auto& rect : *changed) {
        const PixelArea area = evenOutward(pixelsOf(rect), width, height);
        if (area.width > 0) slot.stale.push_back(area);
      }
    }
    double pixels = 0;
    for (const auto& area : slot.stale) pixels += static_cast<double>(area.width) * area.height;
    if (!changed || slot.stale.size() > kMaxStaleAreas || pixels > 0.5 * width * height) {
      slot.wholeStale = true;
      slot.stale.clear();
    }
  }
}

bool X11FrameGrabber::getImage(int x, int y, int top, int rows) {
  // The rows alone, read into their place in the segment: the same image, shorter and lower.
  XImage band = *shared_->image;
  band.height = rows;
  band.data = shared_->image->data + static_cast<std::ptrdiff_t>(top) * shared_->image->bytes_per_line;
  if (!XShmGetImage(display_, DefaultRootWindow(display_), &band, x, y + top, AllPlanes)) {
    takeX11Error();
    return false;
  }
  lastReadAt_ = Clock::system().monotonicNow();
  return true;
}

bool X11FrameGrabber::bringUpToDate(Slot& slot, int x, int y, const Cursor* pointer) {
  // The picture's own record of where it drew the pointer, not the stream's guess of the
  // pointer's size: the old place is read back, the new one drawn, however large the image.
  if (slot.cursorDrawn) slot.stale.push_back(*slot.cursorDrawn);
  slot.cursorDrawn.reset();
  if (pointer && pointer->area.width > 0 && pointer->area.height > 0) {
    slot.stale.push_back(pointer->area);
    slot.cursorDrawn = pointer->area;
  }
  int top = shared_->height;
  int bottom = 0;
  for (const auto& area : slot.stale) {
    top = std::min(top, area.y);
    bottom = std::max(bottom, area.y + area.height);
  }
  if (bottom <= top) {
    lastReadAt_ = Clock::system().monotonicNow();
    return true;
  }
  if (!getImage(x, y, top, bottom - top)) return false;
  if (pointer) drawCursor(*pointer, x, y, top, bottom - top);
  const auto* pixels = reinterpret_cast<const std::uint8_t*>(shared_->image->data);
  for (const auto& area : slot.stale) {
    if (!convertBgrxToYuv420Area(pixels, shared_->image->bytes_per_line, shared_->width, shared_->height, area,
                                 *slot.buffer)) {
      return false;
    }
  }
  return true;
}

bool X11FrameGrabber::convertScaled(PixelBuffer& out) {
  const int flags = (out.width() == shared_->width && out.height() == shared_->height) ? SWS_POINT : SWS_BILINEAR;
  return scaler_->scale(reinterpret_cast<const std::uint8_t*>(shared_->image->data), shared_->image->bytes_per_line,
                        shared_->width, shared_->height, out, flags);
}

std::shared_ptr<PixelBuffer> X11FrameGrabber::grab(const DisplayRect& region, int outWidth, int outHeight,
                                                    bool withCursor, PixelFormat format,
                                                    std::optional<std::span<const DisplayRect>> changed) {
  const int x = static_cast<int>(std::lround(region.x));
  const int y = static_cast<int>(std::lround(region.y));
  const int width = static_cast<int>(std::lround(region.width));
  const int height = static_cast<int>(std::lround(region.height));
  if (width < 1 || height < 1 || outWidth < 1 || outHeight < 1) return nullptr;
  if (!prepare(width, height)) return nullptr;
  // Changed areas are read and converted alone only where the picture is the screen's pixels
  // as they are; a scaled picture is made afresh every time.
  const bool direct = outWidth == width && outHeight == height && isBgrx();
  markChanged(direct ? changed : std::nullopt, width, height);
  Slot* kept = takeSlot(format, outWidth, outHeight);
  Slot spare;
  if (!kept) spare.buffer = PixelBuffer::make(format, outWidth, outHeight);
  Slot& slot = kept ? *kept : spare;
  if (!slot.buffer) return nullptr;
  std::optional<Cursor> pointer;
  if (withCursor) pointer.emplace(XFixesGetCursorImage(display_), x, y, width, height);
  bool done = false;
  if (direct && !slot.wholeStale) {
    done = bringUpToDate(slot, x, y, pointer ? &*pointer : nullptr);
  } else if (getImage(x, y, 0, height)) {
    slot.cursorDrawn.reset();
    if (pointer) {
      drawCursor(*pointer, x, y, 0, height);
      if (pointer->area.width > 0 && pointer->area.height > 0) slot.cursorDrawn = pointer->area;
    }
    const auto* pixels = reinterpret_cast<const std::uint8_t*>(shared_->image->data);
    done = direct ? convertBgrxToYuv420(pixels, shared_->image->bytes_per_line, width, height, *slot.buffer)
                  : convertScaled(*slot.buffer);
  }
  slot.stale.clear();
  // A picture left half written is made afresh next time.
  slot.wholeStale = !done;
  return done ? slot.buffer : nullptr;
}

}  // namespace tavrel
