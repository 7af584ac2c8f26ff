#include "platform/capture/linux/x11_capture_stream.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/clock.h"
#include "base/thread_name.h"
#include "platform/capture/frame_grid.h"
#include "platform/capture/linux/x11_frame_grabber.h"
#include "platform/x11/x11_errors.h"

namespace tavrel {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The captured region in root coordinates: the source rectangle (points of the display, which
// are pixels on X) placed on the display, clipped to it.
DisplayRect regionOf(const CaptureDisplay& display, const StreamConfiguration& configuration) {
  const DisplayRect& frame = display.frame;
  if (!configuration.sourceRect) return frame;
  const DisplayRect& s = *configuration.sourceRect;
  const double x0 = frame.x + std::max(0.0, s.x);
  const double y0 = frame.y + std::max(0.0, s.y);
  const double x1 = std::min(frame.x + frame.width, frame.x + s.x + s.width);
  const double y1 = std::min(frame.y + frame.height, frame.y + s.y + s.height);
  return {x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0)};
}

// A changed area clipped to the region, moved to the region's coordinates; none when outside.
std::optional<DisplayRect> clipTo(const DisplayRect& region, double x, double y, double w, double h) {
  const double x0 = std::max(region.x, x);
  const double y0 = std::max(region.y, y);
  const double x1 = std::min(region.x + region.width, x + w);
  const double y1 = std::min(region.y + region.height, y + h);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return DisplayRect{x0 - region.x, y0 - region.y, x1 - x0, y1 - y0};
}

double intervalSeconds(const StreamConfiguration& configuration) {
  const double s = configuration.minimumFrameInterval.seconds();
  return std::isfinite(s) && s > 0 ? s : 0;
}

}  // namespace

X11CaptureStream::X11CaptureStream(std::string displayName, CaptureDisplay display, StreamConfiguration configuration,
                                   std::function<void(CaptureError)> onStopWithError)
    : displayName_(std::move(displayName)),
      display_(display),
      onStopWithError_(std::move(onStopWithError)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      configuration_(std::move(configuration)) {}

X11CaptureStream::~X11CaptureStream() {
  stopping_ = true;
  wake();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::expected<void, CaptureError> X11CaptureStream::addOutput(std::function<void(CaptureSample)> handler,
                                                              Executor& queue) {
  std::lock_guard lock(mutex_);
  output_ = std::move(handler);
  outputQueue_ = queue.weak();
  return {};
}

void X11CaptureStream::start(CaptureCompletion done) {
  std::lock_guard lock(mutex_);
  if (started_ || wakeFd_ < 0) {
    done(captureStreamError(kCaptureFailedToStart, "The stream was already started."));
    return;
  }
  started_ = true;
  // The worker holds the stream only weakly through its own lifetime: the stream's owner ends it.
  worker_ = std::thread([this, done = std::move(done)]() mutable { run(std::move(done)); });
}

void X11CaptureStream::stop(CaptureCompletion done) {
  stopping_ = true;
  wake();
  // Joining may take a grab's time; it happens off the caller's thread.
  std::thread([self = shared_from_this(), done = std::move(done)] {
    std::thread worker;
    {
      std::lock_guard lock(self->mutex_);
      worker = std::move(self->worker_);
    }
    if (worker.joinable()) worker.join();
    done(std::nullopt);
  }).detach();
}

void X11CaptureStream::updateConfiguration(StreamConfiguration configuration, CaptureCompletion done) {
  std::optional<std::pair<StreamConfiguration, CaptureCompletion>> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(pendingUpdate_, std::pair{std::move(configuration), std::move(done)});
  }
  if (replaced) replaced->second(captureStreamError(kCaptureInvalidParameter, "A newer configuration replaced it."));
  wake();
}

void X11CaptureStream::wake() {
  const std::uint64_t one = 1;
  if (wakeFd_ >= 0) [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

void X11CaptureStream::deliver(CaptureSample sample) {
  std::function<void(CaptureSample)> output;
  WeakExecutor queue;
  {
    std::lock_guard lock(mutex_);
    output = output_;
    queue = outputQueue_;
  }
  if (!output) return;
  frameInFlight_ = true;
  const bool posted = queue.post([weak = weak_from_this(), output, sample = std::move(sample)]() mutable {
    output(std::move(sample));
    if (auto self = weak.lock()) {
      self->frameInFlight_ = false;
      self->wake();
    }
  });
  if (!posted) frameInFlight_ = false;
}

void X11CaptureStream::run(CaptureCompletion started) {
  nameThisThread("tavrel-capture");
  CaptureError error;
  auto grabber = X11FrameGrabber::open(displayName_, &error);
  Display* x = grabber ? grabber->connection() : nullptr;
  int damageEvent = 0;
  int damageError = 0;
  int fixesEvent = 0;
  int fixesError = 0;
  if (x && (!XDamageQueryExtension(x, &damageEvent, &damageError) ||
            !XFixesQueryExtension(x, &fixesEvent, &fixesError))) {
    error = captureStreamError(kCaptureUserDeclined, "The X server offers no DAMAGE or XFIXES extension.");
    grabber.reset();
    x = nullptr;
  }
  if (!x) {
    started(error);
    return;
  }
  const Window root = DefaultRootWindow(x);
  const Damage damage = XDamageCreate(x, root, XDamageReportNonEmpty);
  XFixesSelectCursorInput(x, root, XFixesDisplayCursorNotifyMask);
  const XserverRegion parts = XFixesCreateRegion(x, nullptr, 0);
  XSync(x, False);
  started(std::nullopt);

  std::vector<DisplayRect> dirty;
  // The server reports damage once, then gathers it until we subtract; we subtract only when
  // a frame is about to be grabbed, so a burst of drawing costs one round trip per frame, not
  // one per drawing request.
  bool damagePending = false;
  bool firstFrame = true;
  bool cursorChanged = false;
  int lastPointerX = -1;
  int lastPointerY = -1;
  FrameGrid grid;

  while (!stopping_) {
    std::optional<std::pair<StreamConfiguration, CaptureCompletion>> update;
    StreamConfiguration configuration;
    {
      std::lock_guard lock(mutex_);
      update = std::exchange(pendingUpdate_, std::nullopt);
      if (update) configuration_ = update->first;
      configuration = configuration_;
    }
    if (update) {
      firstFrame = true;  // a new shape or size: the next picture is wholly new
      update->second(std::nullopt);
    }
    const DisplayRect region = regionOf(display_, configuration);

    while (XPending(x) > 0) {
      XEvent event;
      XNextEvent(x, &event);
      if (event.type == damageEvent + XDamageNotify) {
        damagePending = true;
      } else if (event.type == fixesEvent + XFixesCursorNotify) {
        cursorChanged = true;
      }
    }
    if (configuration.showsCursor) {
      Window r;
      Window child;
      int px = 0;
      int py = 0;
      int wx = 0;
      int wy = 0;
      unsigned mask = 0;
      if (XQueryPointer(x, root, &r, &child, &px, &py, &wx, &wy, &mask) &&
          (px != lastPointerX || py != lastPointerY || cursorChanged)) {
        // The old and the new place of the pointer (a generous box around the hot spot).
        for (const auto& [cx, cy] : {std::pair{lastPointerX, lastPointerY}, std::pair{px, py}}) {
          if (cx < 0) continue;
          if (auto box = clipTo(region, cx - 64, cy - 64, 128, 128)) dirty.push_back(*box);
        }
        lastPointerX = px;
        lastPointerY = py;
      }
    }
    cursorChanged = false;

    const auto interval = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(intervalSeconds(configuration)));
    const auto now = SteadyClock::now();
    const auto nextDue = grid.nextDue(interval);
    const bool due = now >= nextDue;
    if (damagePending && !frameInFlight_ && due) {
      // Taken before the grab: whatever is drawn after it is reported again.
      XDamageSubtract(x, damage, None, parts);
      int count = 0;
      XRectangle* rects = XFixesFetchRegion(x, parts, &count);
      for (int i = 0; i < count; ++i) {
        if (auto r = clipTo(region, rects[i].x, rects[i].y, rects[i].width, rects[i].height)) dirty.push_back(*r);
      }
      if (rects) XFree(rects);
      damagePending = false;
    }
    if ((firstFrame || !dirty.empty()) && !frameInFlight_ && due) {
      const int outWidth = std::max(configuration.width, 2);
      const int outHeight = std::max(configuration.height, 2);
      // On the monotonic clock, as every other time of the host: a restarted stream's pictures
      // stay later than the last stream's, which the key-frame timing compares against.
      const double takenAt = Clock::system().monotonicNow();
      std::optional<std::span<const DisplayRect>> changed;
      if (!firstFrame) changed = std::span<const DisplayRect>(dirty);
      auto picture =
          grabber->grab(region, outWidth, outHeight, configuration.showsCursor, configuration.pixelFormat, changed);
      if (!picture) {
        if (onStopWithError_) onStopWithError_(captureStreamError(kCaptureNoDisplay, "The display's area could not be read."));
        break;
      }
      const double convertedAt = Clock::system().monotonicNow();
      CaptureSample sample;
      sample.imageBuffer = std::move(picture);
      sample.presentationTime = MediaTime::fromSeconds(takenAt, 1'000'000'000);
      sample.duration = configuration.minimumFrameInterval;
      AttachmentDictionary info;
      info.emplace_back(kFrameInfoStatus, static_cast<std::int64_t>(FrameStatus::complete));
      info.emplace_back(kFrameInfoReadAt, grabber->lastReadAt());
      info.emplace_back(kFrameInfoConvertedAt, convertedAt);
      AttachmentList rects;
      if (firstFrame) {
        rects.emplace_back(DisplayRect{0, 0, region.width, region.height});
      } else {
        for (const auto& r : dirty) rects.emplace_back(r);
      }
      info.emplace_back(kFrameInfoDirtyRects, std::move(rects));
      sample.attachments.push_back(std::move(info));
      dirty.clear();
      firstFrame = false;
      grid.grabbed(now, interval);
      deliver(std::move(sample));
      continue;
    }

    // Pictures to keep are made while nothing waits to be grabbed, one per pass: a new
    // picture's memory faults in for 10-20 ms, which the first grabs after a viewer attaches
    // would otherwise pay.
    if (!firstFrame && dirty.empty() && !damagePending && grabber->keepSpare()) continue;

    // Sleep until an X event, a wake (stop, update, the frame in flight taken) or the pacing
    // deadline of a frame that waits only for it.
    int timeoutMs = -1;
    if ((firstFrame || !dirty.empty() || damagePending) && !frameInFlight_ && !due) {
      timeoutMs = static_cast<int>(std::ceil(std::chrono::duration<double, std::milli>(nextDue - now).count()));
    }
    if (configuration.showsCursor && timeoutMs < 0) {
      // The pointer moves without damage: look again at the frame rate.
      timeoutMs = std::max(1, static_cast<int>(intervalSeconds(configuration) * 1000));
    }
    pollfd fds[2] = {{ConnectionNumber(x), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    XFlush(x);
    if (XPending(x) > 0) continue;
    ::poll(fds, 2, timeoutMs);
    if (fds[1].revents & POLLIN) {
      std::uint64_t drained = 0;
      [[maybe_unused]] auto got = ::read(wakeFd_, &drained, sizeof drained);
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) {
      noteX11ConnectionHungUp(x);
      if (onStopWithError_) onStopWithError_(captureStreamError(kCaptureInterrupted, "The X server went away."));
      break;
    }
  }
  XFixesDestroyRegion(x, parts);
  XDamageDestroy(x, damage);
  XSync(x, False);
}

}  // namespace tavrel
