// Backdrop stills: the picture of the whole display a peep-mode client keeps behind its live
// peep, sent again only when enough of the display changed or its bytes differ, and the
// notebook of changed regions that gates pan re-crops once the client shows the still.
#include <utility>

#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_message.h"
#include "host/capture/host_client_pipeline.h"

namespace tavrel {

BackdropFormats HostClientPipeline::backdropFormat() const {
  std::lock_guard lock(cropLock_);
  return backdropFormatStorage_;
}

void HostClientPipeline::applyBackdropFormats(BackdropFormats accepted) {
  const BackdropFormats format = accepted.bestForSending();
  bool changed = false;
  {
    std::lock_guard lock(cropLock_);
    changed = !(backdropFormatStorage_ == format);
    backdropFormatStorage_ = format;
  }
  if (changed) TavrelLogSink::emit("%@:backdrop format → %@", logPrefix, std::string(format.logToken()));
}

void HostClientPipeline::bindBackdropCache(std::shared_ptr<HostBackdropCache> cache) {
  std::lock_guard lock(surfaceLock_);
  boundBackdropCache_ = std::move(cache);
}

// ------------------------------------------------------------------ requests

void HostClientPipeline::requestBackdrop() {
  const std::optional<DisplayInfo> shown = display();
  if (!shown) {
    TavrelLogSink::emit("%@:backdrop REQUEST ignored — no displayInfo", logPrefix);
    return;
  }
  if (const auto generation = backdropReuseGeneration()) {
    if (callbacks_.sendControl) callbacks_.sendControl(msg::BackdropUnchanged{*generation});
    TavrelLogSink::emit("%@:backdrop REUSE gen=%u — %.0f%% stale, still not re-sent", logPrefix, *generation,
                        notebookStalePercent());
    return;
  }
  const std::optional<HeldFrame> held = callbacks_.latestFrame ? callbacks_.latestFrame() : std::nullopt;
  if (held && held->picture) {
    TavrelLogSink::emit("%@:backdrop REQUEST — encoding still display=%.0f×%.0f", logPrefix, shown->boundsWidth,
                        shown->boundsHeight);
    encodeStill(held->picture, {shown->boundsWidth, shown->boundsHeight});
    return;
  }
  {
    std::lock_guard lock(backdropRequestLock_);
    backdropRequestPending_ = true;
  }
  TavrelLogSink::emit("%@:backdrop REQUEST deferred — no full-display frame yet, will send on first frame", logPrefix);
}

std::optional<std::uint32_t> HostClientPipeline::backdropReuseGeneration() {
  return notebook_.grantReuse(cropDisplaySize());
}

double HostClientPipeline::notebookStalePercent() const { return notebook_.stalePercent(cropDisplaySize()); }

bool HostClientPipeline::claimBackdropReuse(std::uint32_t generation) { return notebook_.claimReuse(generation); }

void HostClientPipeline::invalidateBackdropLedger(const std::string& reason) { notebook_.invalidateLedger(reason); }

bool HostClientPipeline::stillEncodeInFlight() const {
  std::lock_guard lock(backdropRequestLock_);
  return stillEncodeInFlight_;
}

// ------------------------------------------------------------------ the still encode

void HostClientPipeline::encodeStill(std::shared_ptr<const PixelBuffer> picture, Size displayPoints) {
  StillRequest request{std::move(picture), displayPoints};
  {
    // Each still is a full-display encode: one at a time per client, and whatever is asked
    // meanwhile is served by one more encode of the newest frame when it is done.
    std::lock_guard lock(backdropRequestLock_);
    if (stillEncodeInFlight_) {
      const bool first = !coalescedStill_;
      coalescedStill_ = std::move(request);
      if (first) TavrelLogSink::emit("%@:backdrop still encode in flight — request coalesced", logPrefix);
      return;
    }
    stillEncodeInFlight_ = true;
  }
  runStillEncode(std::move(request));
}

void HostClientPipeline::runStillEncode(StillRequest request) {
  std::shared_ptr<HostBackdropCache> cache;
  {
    std::lock_guard lock(surfaceLock_);
    cache = boundBackdropCache_;
  }
  HostBackdropCache::Variant variant;
  {
    std::lock_guard lock(cropLock_);
    variant = {dataSaverModeStorage_, backdropFormatStorage_};
  }
  notebook_.beginStillEncode();
  std::weak_ptr<HostClientPipeline> weak = weak_from_this();
  Executor* main = &main_;
  stillQueue_->post([weak, main, cache = std::move(cache), variant, request = std::move(request)] {
    std::optional<HostBackdropCache::Encoded> encoded;
    if (cache && request.picture) encoded = cache->encode(*request.picture, variant);
    main->post([weak, encoded = std::move(encoded), displayPoints = request.displayPoints] {
      auto self = weak.lock();
      if (!self) return;
      if (!encoded) {
        TavrelLogSink::emit("%@:backdrop FAIL encode still", self->logPrefix);
        self->invalidateBackdropLedger("encodeFailed");
      } else if (encoded->unchanged && self->claimBackdropReuse(encoded->snapshot.generation)) {
        if (self->callbacks_.sendControl) {
          self->callbacks_.sendControl(msg::BackdropUnchanged{encoded->snapshot.generation});
        }
        TavrelLogSink::emit("%@ backdrop REUSE gen=%u — re-encode identical, still not re-sent (%d KB saved)",
                            self->logPrefix, encoded->snapshot.generation, encoded->snapshot.data.size() / 1024);
      } else {
        // A snapshot the client never applied goes out again with its old generation.
        const auto& still = encoded->snapshot;
        self->notebook_.noteStillSent(still.generation);
        if (self->callbacks_.sendControl) {
          self->callbacks_.sendControl(msg::BackdropStill{still.generation, displayPoints.width, displayPoints.height,
                                                          still.pixelWidth, still.pixelHeight, still.data});
        }
        self->notebook_.startCollect(still.generation);
        TavrelLogSink::emit("%@ backdrop sent gen=%u %d×%d px %@=%d KB", self->logPrefix, still.generation,
                            still.pixelWidth, still.pixelHeight, std::string(still.format.logToken()),
                            still.data.size() / 1024);
      }
      self->finishStillEncode();
    });
  });
}

void HostClientPipeline::finishStillEncode() {
  std::optional<StillRequest> next;
  {
    std::lock_guard lock(backdropRequestLock_);
    next = std::exchange(coalescedStill_, std::nullopt);
    if (!next) stillEncodeInFlight_ = false;
  }
  if (next) runStillEncode(std::move(*next));
}

// ------------------------------------------------------------------ acknowledgements

void HostClientPipeline::handleBackdropApplied(std::uint32_t generation) {
  if (notebook_.handleBackdropApplied(generation) != DirtyNotebook::Ack::matched) return;
  {
    std::lock_guard lock(cropLock_);
    forceNextPeepEncode_ = true;
  }
  // The client now shows the still around its peep: give it a fresh peep at once unless the
  // pan is making frames anyway.
  if (!panDrivenCropActive_.load()) refreshPeepAfterAck();
}

void HostClientPipeline::refreshPeepAfterAck() {
  if (!streamingActive() || !callbacks_.latestFrame) return;
  panCropQueue_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->streamingActive()) return;
    const std::optional<HeldFrame> held = self->callbacks_.latestFrame();
    if (!held || !held->picture) return;
    MediaTime presentationTime = held->presentationTime;
    if (!presentationTime.isValid()) presentationTime = MediaTime::fromSeconds(self->now(), 600);
    MediaTime duration = held->duration;
    if (!duration.isValid() || !(duration.seconds() > 0)) duration = MediaTime::make(1, 60);
    self->cropAndHandOff(held->picture, presentationTime, duration, std::nullopt);
  });
}

bool HostClientPipeline::skipPanRecrop(Point origin) {
  // Without gating every re-crop is encoded anyway: a forced encode is left for the next
  // captured frame (a settled stop forces the frame after the pan).
  const bool gating = notebook_.gating();
  bool forced = false;
  Size crop;
  {
    std::lock_guard lock(cropLock_);
    if (gating) forced = std::exchange(forceNextPeepEncode_, false);
    crop = cropSizePoints_;
  }
  if (!notebook_.shouldSkipPanRecrop(forced, Rect{origin, crop})) return false;
  perf_.dirtySkips.note(1, 0);
  return true;
}

void HostClientPipeline::clearNotebook(const std::string& reason) { notebook_.clear(reason); }

}  // namespace tavrel
