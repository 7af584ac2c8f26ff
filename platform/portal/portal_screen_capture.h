#pragma once

#include <memory>

#include "platform/capture/screen_capture.h"
#include "platform/portal/desktop_portal_session.h"

namespace tavrel {

// Capture on a desktop reached through its desktop portal: each stream reads its display's
// PipeWire stream of the portal's screen-sharing session over a connection the portal opens
// for it, and delivers as MutterScreenCapture's streams do (paced, the newest picture converted
// when its turn comes). The pointer is in the pictures where the desktop draws it in, whatever
// the configuration asks: the session chose once for all its streams.
//
// A stream started while the session is not yet started starts it and waits for the person's
// answer (bounded by the session); a refusal fails it with kCaptureUserDeclined, any other
// failure with kCaptureFailedToStart; the session's end interrupts it. Access: capture is
// allowed unless the person refused; requestAccess asks again.
class PortalScreenCapture final : public ScreenCapture {
 public:
  explicit PortalScreenCapture(std::shared_ptr<DesktopPortalSession> session, double answerSeconds = 180.0)
      : session_(std::move(session)), answerSeconds_(answerSeconds) {}

  void currentProcessContent(ContentCompletion done) override;
  void fullContent(ContentCompletion done) override;
  std::shared_ptr<CaptureStream> makeStream(const CaptureDisplay& display, StreamConfiguration configuration,
                                            std::function<void(CaptureError)> onStopWithError) override;
  void screenshot(const CaptureDisplay& display, ScreenshotCompletion done) override;
  bool preflightAccess() override;
  void requestAccess(std::function<void(bool)> done) override;
  bool accessibilityTrusted() override;

 private:
  const std::shared_ptr<DesktopPortalSession> session_;
  const double answerSeconds_;
};

}  // namespace tavrel
