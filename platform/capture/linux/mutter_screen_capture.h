#pragma once

#include <memory>
#include <string>

#include "platform/capture/linux/mutter_capture_stream.h"
#include "platform/capture/screen_capture.h"

namespace tavrel {

// Capture on a GNOME Wayland desktop through the compositor's ScreenCast service: each stream
// records its display's monitor (the registry's display name is the monitor's connector, e.g.
// "Meta-0") in a screen-cast session of its own, with the pointer drawn in by the compositor
// when the configuration shows it, and reads the cast's PipeWire node in memory buffers
// (BGRx). Pictures come only when the compositor paints the monitor (and once when a stream
// starts). At most one is delivered per minimum frame interval and one is in flight per
// stream: the newest picture waits, carrying the changes of those it passed over, and only it
// is converted when its turn comes: cut to the source rectangle, scaled to the configured size
// and converted to the configured 4:2:0 layout (BT.709, video range). Dirty rectangles are the
// compositor's damage when it tells it (mutter 43 does not: the whole picture), in the captured
// picture's coordinates (points of the source rectangle). A new configuration delivers the
// newest picture again in its shape, a still screen too; showing or hiding the pointer records
// the monitor anew.
//
// Access: capture is allowed while the ScreenCast service answers; its RemoteDesktop service
// answering stands for the right to inject input.
class MutterScreenCapture final : public ScreenCapture {
 public:
  // `busAddress` empty: the session bus of the environment; `pipewireRemote` empty: the
  // session's PipeWire. Null when the ScreenCast service does not answer.
  static std::unique_ptr<MutterScreenCapture> open(DisplayRegistry& displays, const std::string& busAddress = {},
                                                   const std::string& pipewireRemote = {});

  void currentProcessContent(ContentCompletion done) override;
  void fullContent(ContentCompletion done) override;
  std::shared_ptr<CaptureStream> makeStream(const CaptureDisplay& display, StreamConfiguration configuration,
                                            std::function<void(CaptureError)> onStopWithError) override;
  void screenshot(const CaptureDisplay& display, ScreenshotCompletion done) override;
  bool preflightAccess() override;
  void requestAccess(std::function<void(bool)> done) override;
  bool accessibilityTrusted() override;

 private:
  MutterScreenCapture(DisplayRegistry& displays, MutterCastPlace place)
      : displays_(displays), place_(std::move(place)) {}
  ShareableContent content() const;
  std::string connectorOf(DisplayID id) const;

  DisplayRegistry& displays_;
  const MutterCastPlace place_;
};

}  // namespace tavrel
