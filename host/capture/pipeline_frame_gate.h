#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/models/data_saver_mode.h"
#include "core/models/geometry.h"
#include "host/displays/frame_cropper.h"
#include "platform/video/pixel_buffer.h"

namespace tavrel {

// The capture side of one client's stream: which captured frames are worth encoding (the
// dirty-rectangle test with its one forced encode of an idle capture without metadata, a
// forced next frame, the peer-to-peer wire hold, data-saver pacing) and the cut of the
// client's region out of a frame, with the road's counters and its rate-limited log lines.
//
// Threads: frames come on the capture's delivery thread, which is no executor of ours, and
// re-crops come on the pan's queue; the main executor moves the geometry and the pacing in
// between. So the state is one small lock, held only for the decisions and never while
// calling out (the wire depth excepted, which must not call back).
class PipelineFrameGate final {
 public:
  static constexpr int kWireHoldDepth = 5;
  static constexpr std::int64_t kSkipLogEvery = 600;
  static constexpr double kRoadLogInterval = 1.0;

  // The crop: its origin and size in display points, the encoder's pixels, the display's points.
  struct Geometry {
    Point origin;
    Size sizePoints;
    int pixelWidth = 0;
    int pixelHeight = 0;
    Size displayPoints;
    bool operator==(const Geometry&) const = default;
  };

  struct Counters {
    std::int64_t dirtySkips = 0;
    std::int64_t idleNilDirtySkips = 0;
    std::int64_t wireHolds = 0;
    std::int64_t cropFailures = 0;
    std::int64_t cropGeometryLag = 0;
    std::int64_t cropped = 0;
    bool operator==(const Counters&) const = default;
  };

  // What a cut made of one frame.
  struct Cut {
    enum class Kind : std::uint8_t {
      none,     // no geometry yet, or no buffer to cut into
      whole,    // the frame is the region at the encoder's size: encode it as it is
      cut,      // `buffer` holds the region
      refused,  // the cropper refused; `buffer` is the unused destination, to give back
    };
    Kind kind = Kind::none;
    std::shared_ptr<PixelBuffer> buffer;
    Rect covered;  // display points
    double cropMs = 0;
    int width = 0;  // of the picture encoded
    int height = 0;
  };

  struct Callbacks {
    // Under the gate's lock: the stream's video frames still on the wire. Must not call back.
    std::function<int()> wireVideoDepth;
    // A frame left by the dirty-rectangle test.
    std::function<void()> onDirtySkip;
  };

  PipelineFrameGate(std::string logPrefix, const Clock& clock, bool holdsForWire, Callbacks callbacks);

  PipelineFrameGate(const PipelineFrameGate&) = delete;
  PipelineFrameGate& operator=(const PipelineFrameGate&) = delete;

  // --- geometry ---
  void setGeometry(const Geometry& geometry);
  Geometry geometry() const;

  // --- the gates, in the order a captured frame meets them ---
  // Whether data-saver pacing leaves this frame (counts the skip).
  bool shouldSkipForPacing();
  // Whether the peer-to-peer wire is too full for another frame (counts the hold).
  bool shouldHoldForWire();
  // Whether a captured frame's changes (in buffer pixels; none without metadata) meet the region.
  // Consumes a forced encode.
  bool shouldEncode(const std::optional<std::vector<Rect>>& dirtyRects, const PixelBuffer& buffer);
  // A frame passed the gates: the pacing interval starts again.
  void notePacedEncode();
  // Lets the next frame through every gate.
  void forceNext();
  // Takes the forced encode, if one is due.
  bool takeForced();
  // The stream stopped: the idle force is armed again for the next one.
  void rearmIdleForce();

  // --- pacing ---
  void setDataSaverMode(DataSaverMode mode);
  DataSaverMode dataSaverMode() const;
  // Once a second: lifts the data-saver spacing while the stream spends well under its
  // target and restores it once it reaches 95 %.
  void relaxPacing(double sentKbps, int targetKbps);
  bool pacingRelaxed() const;
  std::int64_t takePacedSkips();
  // The wire holds since the last call.
  std::int64_t takeWireHolds();

  // --- the cut ---
  // Cuts the region (at `origin` when given, else at the geometry's origin) out of `source`
  // into a buffer from `checkout`. With no explicit origin and the region being the whole
  // frame at the encoder's size, nothing is copied.
  Cut cut(const PixelBuffer& source, std::optional<Point> origin,
          const std::function<std::shared_ptr<PixelBuffer>()>& checkout);

  Counters counters() const;

 private:
  double now() const { return clock_.monotonicNow(); }
  void noteCropFailure(int originX, int originY, const PixelBuffer& source, const PixelBuffer& destination,
                       const std::string& reason);
  void noteGeometryLag(int askedW, int askedH, int poolW, int poolH);

  const std::string logPrefix_;
  const Clock& clock_;
  const bool holdsForWire_;
  const Callbacks callbacks_;
  const FrameCropper cropper_{};

  mutable std::mutex lock_;
  Geometry geometry_;
  bool forceNext_ = false;
  bool idleNilDirtyForceArmed_ = false;
  std::int64_t idleNilDirtySkips_ = 0;
  std::int64_t wireHolds_ = 0;
  std::int64_t wireHoldsTaken_ = 0;
  DataSaverMode dataSaverMode_ = DataSaverMode::standard;
  double minEncodeInterval_ = 0;
  double lastPacedEncodeAt_ = 0;
  bool pacingRelaxed_ = false;
  std::int64_t pacedSkips_ = 0;
  double lastCropFailureLogAt_ = -1e12;
  std::int64_t cropFailuresSinceLog_ = 0;
  std::int64_t cropFailures_ = 0;
  double lastGeometryLagLogAt_ = -1e12;
  std::int64_t geometryLagSinceLog_ = 0;
  std::int64_t geometryLag_ = 0;

  // Written only by the frame road; atomic for the counters' readers.
  std::atomic<std::int64_t> dirtySkips_{0};
  std::atomic<std::int64_t> cropped_{0};
};

}  // namespace tavrel
