#include "host/capture/pipeline_frame_gate.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

namespace {

// Rectangles that only touch still count: a change on the region's edge shows in its pixels.
bool meets(const Rect& a, const Rect& b) {
  return a.origin.x <= b.origin.x + b.size.width && b.origin.x <= a.origin.x + a.size.width &&
         a.origin.y <= b.origin.y + b.size.height && b.origin.y <= a.origin.y + a.size.height;
}

bool ready(const PipelineFrameGate::Geometry& g) {
  return g.pixelWidth > 0 && g.pixelHeight > 0 && g.displayPoints.width > 1 && g.displayPoints.height > 1;
}

// The copy's own duration, whatever the injected clock says: it is a figure of this machine.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

PipelineFrameGate::PipelineFrameGate(std::string logPrefix, const Clock& clock, bool holdsForWire, Callbacks callbacks)
    : logPrefix_(std::move(logPrefix)), clock_(clock), holdsForWire_(holdsForWire), callbacks_(std::move(callbacks)) {}

void PipelineFrameGate::setGeometry(const Geometry& geometry) {
  std::lock_guard lock(lock_);
  geometry_ = geometry;
}

PipelineFrameGate::Geometry PipelineFrameGate::geometry() const {
  std::lock_guard lock(lock_);
  return geometry_;
}

// --- the gates ---

bool PipelineFrameGate::shouldSkipForPacing() {
  const double at = now();
  std::lock_guard lock(lock_);
  if (!(minEncodeInterval_ > 0) || forceNext_ || pacingRelaxed_) return false;
  if (at - lastPacedEncodeAt_ >= minEncodeInterval_) return false;
  ++pacedSkips_;
  return true;
}

bool PipelineFrameGate::shouldHoldForWire() {
  if (!holdsForWire_) return false;
  std::lock_guard lock(lock_);
  if (forceNext_) return false;
  const int depth = callbacks_.wireVideoDepth ? callbacks_.wireVideoDepth() : 0;
  if (depth < kWireHoldDepth) return false;
  ++wireHolds_;
  return true;
}

bool PipelineFrameGate::shouldEncode(const std::optional<std::vector<Rect>>& dirtyRects, const PixelBuffer& buffer) {
  bool forced = false;
  Geometry g;
  {
    std::lock_guard lock(lock_);
    forced = std::exchange(forceNext_, false);
    g = geometry_;
    if (dirtyRects && !forced && ready(g)) {
      idleNilDirtyForceArmed_ = false;
      idleNilDirtySkips_ = 0;
    }
  }
  if (forced || !ready(g)) return true;

  if (dirtyRects) {
    const Rect crop{{g.origin.x * buffer.width() / g.displayPoints.width,
                     g.origin.y * buffer.height() / g.displayPoints.height},
                    {static_cast<double>(g.pixelWidth), static_cast<double>(g.pixelHeight)}};
    for (const Rect& dirty : *dirtyRects) {
      if (meets(dirty, crop)) return true;
    }
    const std::int64_t count = dirtySkips_.fetch_add(1) + 1;
    if (callbacks_.onDirtySkip) callbacks_.onDirtySkip();
    if (count == 1 || count % kSkipLogEvery == 0) {
      TavrelLogSink::emit("%@:dirty skip peep (total=%d) dirty=%d peep=(%.0f,%.0f %.0f×%.0f)", logPrefix_, count,
                          static_cast<std::int64_t>(dirtyRects->size()), crop.origin.x, crop.origin.y,
                          crop.size.width, crop.size.height);
    }
    return false;
  }

  std::int64_t skips = 0;
  {
    std::lock_guard lock(lock_);
    if (!idleNilDirtyForceArmed_) {
      idleNilDirtyForceArmed_ = true;
    } else {
      skips = ++idleNilDirtySkips_;
    }
  }
  if (skips == 0) {
    TavrelLogSink::emit("%@:dirty nil metadata → one force encode (idle)", logPrefix_);
    return true;
  }
  if (callbacks_.onDirtySkip) callbacks_.onDirtySkip();
  if (skips == 1 || skips % kSkipLogEvery == 0) {
    TavrelLogSink::emit("%@:dirty skip peep nil metadata (total=%d) — waiting for real dirtyRects", logPrefix_, skips);
  }
  return false;
}

void PipelineFrameGate::notePacedEncode() {
  const double at = now();
  std::lock_guard lock(lock_);
  if (minEncodeInterval_ > 0) lastPacedEncodeAt_ = at;
}

void PipelineFrameGate::forceNext() {
  std::lock_guard lock(lock_);
  forceNext_ = true;
}

bool PipelineFrameGate::takeForced() {
  std::lock_guard lock(lock_);
  return std::exchange(forceNext_, false);
}

void PipelineFrameGate::rearmIdleForce() {
  std::lock_guard lock(lock_);
  idleNilDirtyForceArmed_ = false;
  idleNilDirtySkips_ = 0;
}

// --- pacing ---

void PipelineFrameGate::setDataSaverMode(DataSaverMode mode) {
  std::lock_guard lock(lock_);
  dataSaverMode_ = mode;
  minEncodeInterval_ = minEncodeInterval(mode);
  lastPacedEncodeAt_ = 0;
}

DataSaverMode PipelineFrameGate::dataSaverMode() const {
  std::lock_guard lock(lock_);
  return dataSaverMode_;
}

void PipelineFrameGate::relaxPacing(double sentKbps, int targetKbps) {
  std::lock_guard lock(lock_);
  if (!(minEncodeInterval_ > 0) || targetKbps <= 0) {
    pacingRelaxed_ = false;
    return;
  }
  const double ratio = std::round(sentKbps) / targetKbps;
  if (pacingRelaxed_ && ratio >= 0.95) {
    pacingRelaxed_ = false;
  } else if (!pacingRelaxed_ && ratio < 0.8) {
    pacingRelaxed_ = true;
  }
}

bool PipelineFrameGate::pacingRelaxed() const {
  std::lock_guard lock(lock_);
  return pacingRelaxed_;
}

std::int64_t PipelineFrameGate::takePacedSkips() {
  std::lock_guard lock(lock_);
  return std::exchange(pacedSkips_, 0);
}

std::int64_t PipelineFrameGate::takeWireHolds() {
  std::lock_guard lock(lock_);
  // The road's own count keeps running; a second takes what came since the last one.
  return wireHolds_ - std::exchange(wireHoldsTaken_, wireHolds_);
}

// --- the cut ---

PipelineFrameGate::Cut PipelineFrameGate::cut(const PixelBuffer& source, std::optional<Point> explicitOrigin,
                                              const std::function<std::shared_ptr<PixelBuffer>()>& checkout) {
  const int W = source.width();
  const int H = source.height();
  Geometry g;
  {
    std::lock_guard lock(lock_);
    g = geometry_;
  }
  Cut out;
  const int t = g.pixelWidth;
  const int u = g.pixelHeight;
  const Size display = g.displayPoints;
  if (t <= 0 || u <= 0 || display.width <= 0 || display.height <= 0) return out;
  Point origin = explicitOrigin.value_or(g.origin);
  if (display.width <= g.sizePoints.width + 0.5 && display.height <= g.sizePoints.height + 0.5) origin = {};

  const double sx = W / display.width;
  const double sy = H / display.height;
  const auto px = static_cast<std::int64_t>(std::round(origin.x * sx));
  const auto py = static_cast<std::int64_t>(std::round(origin.y * sy));
  const std::int64_t lumaX = px & ~std::int64_t{1};
  const std::int64_t lumaY = py & ~std::int64_t{1};

  const bool noCut = (px == 0 || px == 1) && (py == 0 || py == 1) && !explicitOrigin && t == W && u == H;
  if (noCut) {
    cropped_.fetch_add(1);
    out.kind = Cut::Kind::whole;
    out.covered = Rect{{0, 0}, {W / sx, H / sy}};
    out.width = W;
    out.height = H;
    return out;
  }

  std::shared_ptr<PixelBuffer> destination = checkout ? checkout() : nullptr;
  if (!destination) return out;
  const int J = destination->width();
  const int K = destination->height();
  // The pool keeps the encoder's size, which a geometry change reaches a little later.
  if (t != J || u != K) noteGeometryLag(t, u, J, K);

  bool copied = false;
  const double started = steadySeconds();
  if (W > 0 && H > 0 && J > 0 && K > 0 && J % 2 == 0 && K % 2 == 0) {
    copied = cropper_.cropPicture(source, *destination, lumaX, lumaY);
  }
  out.cropMs = (steadySeconds() - started) * 1000.0;
  out.width = J;
  out.height = K;
  if (!copied) {
    std::string reason;
    if (J % 2 != 0 || K % 2 != 0) {
      reason = "odd origin or size — 4:2:0 chroma cannot express it";
    } else {
      reason = "source is " + std::to_string(W) + "x" + std::to_string(H) + " with " +
               std::to_string(destination->planeCount()) + " destination planes";
    }
    noteCropFailure(static_cast<int>(lumaX), static_cast<int>(lumaY), source, *destination, reason);
    out.kind = Cut::Kind::refused;
    out.buffer = std::move(destination);
    return out;
  }
  cropped_.fetch_add(1);
  out.kind = Cut::Kind::cut;
  out.buffer = std::move(destination);
  out.covered = Rect{{lumaX / sx, lumaY / sy}, {J / sx, K / sy}};
  return out;
}

void PipelineFrameGate::noteCropFailure(int originX, int originY, const PixelBuffer& source,
                                        const PixelBuffer& destination, const std::string& reason) {
  const double at = now();
  std::int64_t frames = 0;
  {
    std::lock_guard lock(lock_);
    ++cropFailures_;
    ++cropFailuresSinceLog_;
    if (at - lastCropFailureLogAt_ < kRoadLogInterval) return;
    lastCropFailureLogAt_ = at;
    frames = std::exchange(cropFailuresSinceLog_, 0);
  }
  TavrelLogSink::emit(
      "%@:crop REFUSED origin=(%d,%d) out=%dx%d src=%dx%d dst=%dx%d dstPlanes=%d frames=%d — %@, nothing was encoded",
      logPrefix_, originX, originY, destination.width(), destination.height(), source.width(), source.height(),
      destination.width(), destination.height(), destination.planeCount(), frames, reason);
}

void PipelineFrameGate::noteGeometryLag(int askedW, int askedH, int poolW, int poolH) {
  const double at = now();
  std::int64_t frames = 0;
  {
    std::lock_guard lock(lock_);
    ++geometryLag_;
    ++geometryLagSinceLog_;
    if (at - lastGeometryLagLogAt_ < kRoadLogInterval) return;
    lastGeometryLagLogAt_ = at;
    frames = std::exchange(geometryLagSinceLog_, 0);
  }
  TavrelLogSink::emit(
      "%@:crop geometry lag asked=%dx%d encoder=%dx%d frames=%d — cropped at the encoder's size; these used to be "
      "dropped frames",
      logPrefix_, askedW, askedH, poolW, poolH, frames);
}

PipelineFrameGate::Counters PipelineFrameGate::counters() const {
  Counters out;
  out.dirtySkips = dirtySkips_.load();
  out.cropped = cropped_.load();
  std::lock_guard lock(lock_);
  out.idleNilDirtySkips = idleNilDirtySkips_;
  out.wireHolds = wireHolds_;
  out.cropFailures = cropFailures_;
  out.cropGeometryLag = geometryLag_;
  return out;
}

}  // namespace tavrel
