#include "platform/portal/portal_screen_capture.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/capture/linux/mutter_capture_stream.h"
#include "platform/capture/linux/pipewire_screen_receiver.h"
#include "platform/capture/linux/screen_frame_shaper.h"
#include "platform/portal/portal_display_registry.h"

namespace tavrel {

namespace {

using PortalState = DesktopPortalSession::State;

// How long a screenshot waits for the first picture once the stream flows.
constexpr double kPortalScreenshotSeconds = 5.0;

// One display's stream of a started portal session, for a capture stream: its node, the
// PipeWire connection the portal opened, and the session's end.
class PortalCastSource final : public ScreenCastSource {
 public:
  PortalCastSource(std::shared_ptr<DesktopPortalSession> session, std::uint64_t generation, std::uint32_t node,
                   int pipewireFd)
      : session_(std::move(session)), generation_(generation), node_(node), pipewireFd_(pipewireFd) {
    token_ = session_->watch([changes = changes_] { changes->signal(); });
  }
  ~PortalCastSource() override {
    session_->unwatch(token_);
    if (pipewireFd_ >= 0) ::close(pipewireFd_);
  }

  std::uint32_t nodeID() const override { return node_; }
  int takePipeWireFd() override { return std::exchange(pipewireFd_, -1); }
  int fd() const override { return changes_->fd; }
  short events() const override { return POLLIN; }
  int timeoutMs() const override { return -1; }
  std::optional<CastFailure> process() override {
    changes_->drain();
    if (reported_) return std::nullopt;
    const auto now = session_->snapshot();
    if (now.state == PortalState::started && now.generation == generation_) return std::nullopt;
    reported_ = true;
    return CastFailure{CastFailure::Kind::ended,
                       now.why.empty() ? "The desktop ended the screen-sharing session." : now.why};
  }

 private:
  const std::shared_ptr<DesktopPortalSession> session_;
  const std::uint64_t generation_;
  const std::uint32_t node_;
  int pipewireFd_;
  std::shared_ptr<PortalWake> changes_ = std::make_shared<PortalWake>();
  std::uint64_t token_ = 0;
  bool reported_ = false;
};

// Starts the session if need be, waits for it, and opens the display's stream.
std::expected<std::unique_ptr<ScreenCastSource>, CastFailure> openPortalCast(
    const std::shared_ptr<DesktopPortalSession>& session, DisplayID display, double answerSeconds,
    const std::atomic<bool>* stopping, int wakeFd) {
  session->start();
  const auto settled = session->awaitSettled(
      answerSeconds, [stopping] { return stopping && stopping->load(); }, wakeFd);
  if (stopping && *stopping) return std::unexpected(CastFailure{CastFailure::Kind::stopped, "The stream was stopped."});
  switch (settled.state) {
    case PortalState::started:
      break;
    case PortalState::declined:
      return std::unexpected(CastFailure{CastFailure::Kind::declined, settled.why});
    case PortalState::starting:
      return std::unexpected(
          CastFailure{CastFailure::Kind::refused, "Nobody answered the desktop's screen-sharing dialog in time."});
    case PortalState::idle:
    case PortalState::failed:
      return std::unexpected(CastFailure{
          CastFailure::Kind::refused, settled.why.empty() ? "The desktop could not start sharing its screen." : settled.why});
  }
  const auto stream = std::find_if(settled.streams.begin(), settled.streams.end(),
                                   [display](const PortalStream& s) { return s.displayID == display; });
  if (stream == settled.streams.end()) {
    return std::unexpected(CastFailure{CastFailure::Kind::noMonitor, "The desktop shares no monitor of that display."});
  }
  const int fd = session->openPipeWireRemote();
  if (fd < 0) {
    return std::unexpected(CastFailure{CastFailure::Kind::absent, "The desktop portal opened no way to its streams."});
  }
  return std::make_unique<PortalCastSource>(session, settled.generation, stream->node, fd);
}

ShareableContent portalContentOf(const std::vector<PortalStream>& streams) {
  ShareableContent content;
  for (const auto& record : PortalDisplayRegistry::tableOf(streams)) {
    content.displays.push_back({record.id, record.frame, record.modePixels.width, record.modePixels.height, 1.0});
  }
  return content;
}

std::expected<std::shared_ptr<PixelBuffer>, CaptureError> takePortalScreenshot(
    const std::shared_ptr<DesktopPortalSession>& session, const CaptureDisplay& display, double answerSeconds) {
  auto cast = openPortalCast(session, display.displayID, answerSeconds, nullptr, -1);
  if (!cast) return std::unexpected(captureErrorOf(cast.error()));
  StreamConfiguration configuration;
  configuration.width = std::max(2, display.width & ~1);
  configuration.height = std::max(2, display.height & ~1);
  configuration.pixelFormat = PixelFormat::nv12;
  ScreenFrameShaper shaper;
  std::mutex mutex;
  std::condition_variable arrived;
  std::shared_ptr<PixelBuffer> picture;
  std::optional<CaptureError> failure;
  const auto keep = [&](const ReceivedScreenFrame& frame) {
    StreamConfiguration sized = configuration;
    sized.width = std::max(2, frame.width & ~1);
    sized.height = std::max(2, frame.height & ~1);
    auto shaped = shaper.shape(frame, display, sized);
    std::lock_guard lock(mutex);
    if (!picture) picture = std::move(shaped);
    arrived.notify_all();
  };
  PipeWireScreenReceiver::Callbacks callbacks;
  callbacks.onFrame = keep;
  callbacks.onEnded = [&](CaptureError error) {
    std::lock_guard lock(mutex);
    failure = std::move(error);
    arrived.notify_all();
  };
  auto receiver = PipeWireScreenReceiver::connect((*cast)->takePipeWireFd(), (*cast)->nodeID(), std::move(callbacks));
  if (!receiver) return std::unexpected(receiver.error());
  (*receiver)->withLatest(keep);
  std::unique_lock lock(mutex);
  arrived.wait_for(lock, std::chrono::duration<double>(kPortalScreenshotSeconds), [&] { return picture || failure; });
  lock.unlock();
  receiver->reset();
  if (picture) return picture;
  if (failure) return std::unexpected(*failure);
  return std::unexpected(captureStreamError(kCaptureFailedToStart, "The desktop sent no picture in time."));
}

}  // namespace

void PortalScreenCapture::currentProcessContent(ContentCompletion done) { fullContent(std::move(done)); }

void PortalScreenCapture::fullContent(ContentCompletion done) {
  const auto now = session_->snapshot();
  if (now.state == PortalState::started) {
    done(portalContentOf(now.streams));
    return;
  }
  session_->start();
  // The answer may wait on the person: off the caller's thread, bounded by the session's own
  // bound on the dialog.
  std::thread([session = session_, seconds = answerSeconds_, done = std::move(done)] {
    const auto settled = session->awaitSettled(seconds);
    if (settled.state == PortalState::started) {
      done(portalContentOf(settled.streams));
    } else if (settled.state == PortalState::declined) {
      done(std::unexpected(captureStreamError(kCaptureUserDeclined, settled.why)));
    } else {
      done(std::unexpected(captureStreamError(
          kCaptureFailedToStart, settled.why.empty() ? "The desktop could not start sharing its screen." : settled.why)));
    }
  }).detach();
}

std::shared_ptr<CaptureStream> PortalScreenCapture::makeStream(const CaptureDisplay& display,
                                                               StreamConfiguration configuration,
                                                               std::function<void(CaptureError)> onStopWithError) {
  ScreenCastOpener opener = [session = session_, id = display.displayID, seconds = answerSeconds_](
                                bool /*embedCursor*/, const std::atomic<bool>* stopping, int wakeFd) {
    return openPortalCast(session, id, seconds, stopping, wakeFd);
  };
  return std::make_shared<MutterCaptureStream>(std::move(opener), display, std::move(configuration),
                                               std::move(onStopWithError));
}

void PortalScreenCapture::screenshot(const CaptureDisplay& display, ScreenshotCompletion done) {
  std::thread([session = session_, display, seconds = answerSeconds_, done = std::move(done)] {
    done(takePortalScreenshot(session, display, seconds));
  }).detach();
}

bool PortalScreenCapture::preflightAccess() { return session_->snapshot().state != PortalState::declined; }

void PortalScreenCapture::requestAccess(std::function<void(bool)> done) {
  session_->start(true);
  std::thread([session = session_, seconds = answerSeconds_, done = std::move(done)] {
    done(session->awaitSettled(seconds).state == PortalState::started);
  }).detach();
}

// Input is the desktop's to offer or not; what blocks it is only the person's refusal.
bool PortalScreenCapture::accessibilityTrusted() { return session_->snapshot().state != PortalState::declined; }

}  // namespace tavrel
