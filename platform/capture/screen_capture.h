#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/executor.h"
#include "platform/display/display_registry.h"
#include "platform/video/media_time.h"
#include "platform/video/pixel_buffer.h"

namespace tavrel {

// An error of the capture layer: a domain, a code and a sentence for people.
struct CaptureError {
  std::string domain;
  int code = 0;
  std::string description;
  bool operator==(const CaptureError&) const = default;
};

// The stream errors of the capture backends.
inline constexpr const char* kCaptureStreamErrorDomain = "quolm.tavrel.capture.stream";
inline constexpr int kCaptureUserDeclined = -3801;       // the user (or the system) refused capture
inline constexpr int kCaptureNoDisplay = -3807;          // the display is not there (any more)
inline constexpr int kCaptureFailedToStart = -3802;      // the backend could not start the stream
inline constexpr int kCaptureInvalidParameter = -3804;   // a configuration the backend cannot honour
inline constexpr int kCaptureInterrupted = -3805;        // the backend lost the display server

CaptureError captureStreamError(int code, std::string description);

// One display as the capture backend offers it.
struct CaptureDisplay {
  DisplayID displayID = kNoDisplay;
  DisplayRect frame;            // in points
  int width = 0;                // in pixels
  int height = 0;
  double pointPixelScale = 1;   // pixels per point of this display
  bool operator==(const CaptureDisplay&) const = default;
};

// What can be captured.
struct ShareableContent {
  std::vector<CaptureDisplay> displays;
  bool operator==(const ShareableContent&) const = default;
};

enum class CaptureColorMatrix : std::uint8_t { bt709 };

// How a stream should deliver. Sizes are the output picture in pixels; the source rectangle
// is in the display's points, none for the whole display.
struct StreamConfiguration {
  std::optional<DisplayRect> sourceRect;
  int width = 0;
  int height = 0;
  MediaTime minimumFrameInterval = MediaTime::make(1, 60);
  // Video range, in the layout the encoder takes (its backend's preferredPixelFormat()).
  PixelFormat pixelFormat = PixelFormat::nv12;
  CaptureColorMatrix colorMatrix = CaptureColorMatrix::bt709;
  bool showsCursor = true;
  int queueDepth = 8;
  bool operator==(const StreamConfiguration&) const = default;
};

// A loosely typed value, as attachments of a sample are: the host reads them leniently.
struct AttachmentValue;
using AttachmentList = std::vector<AttachmentValue>;
using AttachmentDictionary = std::vector<std::pair<std::string, AttachmentValue>>;
struct AttachmentValue {
  std::variant<std::monostate, bool, std::int64_t, double, std::string, DisplayRect, AttachmentList,
               AttachmentDictionary>
      value;
  AttachmentValue() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, AttachmentValue>)
  AttachmentValue(T&& v) : value(std::forward<T>(v)) {}
  bool operator==(const AttachmentValue&) const = default;
};

// Keys of a sample's frame-information dictionary.
inline constexpr const char* kFrameInfoStatus = "FrameInfoStatus";          // integer, FrameStatus
inline constexpr const char* kFrameInfoDirtyRects = "FrameInfoDirtyRects";  // list of rectangles
// When the display server made the picture (where it says), when the backend had the screen's
// pixels in its own memory, and when it had made the picture of them in the layout asked for:
// monotonic seconds, as the presentation time.
inline constexpr const char* kFrameInfoProducedAt = "FrameInfoProducedAt";    // double
inline constexpr const char* kFrameInfoReadAt = "FrameInfoReadAt";            // double
inline constexpr const char* kFrameInfoConvertedAt = "FrameInfoConvertedAt";  // double

enum class FrameStatus : std::int64_t { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

// One delivery of a stream: a picture (absent for status-only samples), its times and the
// frame-information dictionaries (the first is the one that counts).
struct CaptureSample {
  std::shared_ptr<PixelBuffer> imageBuffer;
  MediaTime presentationTime;
  MediaTime duration;
  std::vector<AttachmentDictionary> attachments;
};

// Completion of an asynchronous stream call: none for success. A completion may come on any
// thread, late, or never (callers bound their waits themselves).
using CaptureCompletion = std::function<void(std::optional<CaptureError>)>;

// One display's capture stream. Made stopped; start, stop and configuration updates answer
// through completions. Samples go to the output handler on the queue given with it; a
// stream that dies on its own reports it once through the failure handler given at creation.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;

  // At most one output. An error when the stream cannot deliver to it.
  virtual std::expected<void, CaptureError> addOutput(std::function<void(CaptureSample)> handler,
                                                      Executor& queue) = 0;
  virtual void start(CaptureCompletion done) = 0;
  virtual void stop(CaptureCompletion done) = 0;
  virtual void updateConfiguration(StreamConfiguration configuration, CaptureCompletion done) = 0;
  virtual CaptureDisplay display() const = 0;
};

using ContentCompletion = std::function<void(std::expected<ShareableContent, CaptureError>)>;
using ScreenshotCompletion = std::function<void(std::expected<std::shared_ptr<PixelBuffer>, CaptureError>)>;

// The capture layer the host's capture service uses. All calls are safe from any thread.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  // The content this process may capture (cheap, may be refused) and the full enumeration.
  virtual void currentProcessContent(ContentCompletion done) = 0;
  virtual void fullContent(ContentCompletion done) = 0;
  // Null only when the backend cannot make streams at all.
  virtual std::shared_ptr<CaptureStream> makeStream(const CaptureDisplay& display,
                                                    StreamConfiguration configuration,
                                                    std::function<void(CaptureError)> onStopWithError) = 0;
  // One NV12 picture of the whole display.
  virtual void screenshot(const CaptureDisplay& display, ScreenshotCompletion done) = 0;

  // Access: whether capture is allowed now (no prompt), asking for it, and whether input
  // may be injected (what accessibility trust stands for).
  virtual bool preflightAccess() = 0;
  virtual void requestAccess(std::function<void(bool)> done) = 0;
  virtual bool accessibilityTrusted() = 0;
};

enum class ScreenCaptureKind : std::uint8_t { simulated, real };

// real: the X server named by DISPLAY (XShm grabs, XDamage, XFixes); null when unreachable.
// simulated: a SimScreenCapture over `displays`, answering on `answers`.
std::unique_ptr<ScreenCapture> makeScreenCapture(ScreenCaptureKind kind, DisplayRegistry& displays,
                                                 Executor& answers);

}  // namespace tavrel
