#include "host/capture/pipeline_backdrop_stills.h"

#include <utility>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_message.h"

namespace tavrel {

std::shared_ptr<PipelineBackdropStills> PipelineBackdropStills::make(std::string logPrefix, Executor& main,
                                                                     std::unique_ptr<SerialExecutor> stillQueue,
                                                                     std::shared_ptr<DirtyNotebook> notebook,
                                                                     Callbacks callbacks) {
  TAVREL_CHECK(stillQueue != nullptr, "backdrop stills need their queue");
  TAVREL_CHECK(notebook != nullptr, "backdrop stills need the notebook");
  return std::make_shared<PipelineBackdropStills>(Token{}, std::move(logPrefix), main, std::move(stillQueue),
                                                  std::move(notebook), std::move(callbacks));
}

PipelineBackdropStills::PipelineBackdropStills(Token, std::string logPrefix, Executor& main,
                                               std::unique_ptr<SerialExecutor> stillQueue,
                                               std::shared_ptr<DirtyNotebook> notebook, Callbacks callbacks)
    : logPrefix_(std::move(logPrefix)),
      main_(main),
      stillQueue_(std::move(stillQueue)),
      notebook_(std::move(notebook)),
      callbacks_(std::move(callbacks)) {}

void PipelineBackdropStills::bindCache(std::shared_ptr<HostBackdropCache> cache) {
  requireOn(main_);
  cache_ = std::move(cache);
}

void PipelineBackdropStills::applyFormats(BackdropFormats accepted) {
  requireOn(main_);
  const BackdropFormats chosen = accepted.bestForSending();
  const bool changed = !(format_ == chosen);
  format_ = chosen;
  if (changed) TavrelLogSink::emit("%@:backdrop format → %@", logPrefix_, std::string(chosen.logToken()));
}

BackdropFormats PipelineBackdropStills::format() const {
  requireOn(main_);
  return format_;
}

void PipelineBackdropStills::send(const TavrelMessage& message) const {
  if (callbacks_.sendControl) callbacks_.sendControl(message);
}

// ------------------------------------------------------------------ requests

void PipelineBackdropStills::request() {
  requireOn(main_);
  const std::optional<DisplayInfo> shown = callbacks_.display ? callbacks_.display() : std::nullopt;
  if (!shown) {
    TavrelLogSink::emit("%@:backdrop REQUEST ignored — no displayInfo", logPrefix_);
    return;
  }
  if (const auto generation = reuseGeneration()) {
    send(msg::BackdropUnchanged{*generation});
    TavrelLogSink::emit("%@:backdrop REUSE gen=%u — %.0f%% stale, still not re-sent", logPrefix_, *generation,
                        notebook_->stalePercent(cropDisplaySize()));
    return;
  }
  std::shared_ptr<const PixelBuffer> picture = callbacks_.latestPicture ? callbacks_.latestPicture() : nullptr;
  if (picture) {
    TavrelLogSink::emit("%@:backdrop REQUEST — encoding still display=%.0f×%.0f", logPrefix_, shown->boundsWidth,
                        shown->boundsHeight);
    encodeStill({std::move(picture), {shown->boundsWidth, shown->boundsHeight}});
    return;
  }
  requestWaiting_.store(true);
  TavrelLogSink::emit("%@:backdrop REQUEST deferred — no full-display frame yet, will send on first frame",
                      logPrefix_);
}

std::optional<std::uint32_t> PipelineBackdropStills::reuseGeneration() {
  requireOn(main_);
  return notebook_->grantReuse(cropDisplaySize());
}

bool PipelineBackdropStills::encodeInFlight() const {
  requireOn(main_);
  return encodeInFlight_;
}

void PipelineBackdropStills::offerFrame(const std::shared_ptr<const PixelBuffer>& picture) {
  if (!picture || !requestWaiting_.load(std::memory_order_relaxed) || !requestWaiting_.exchange(false)) return;
  main_.post([weak = weak_from_this(), picture] {
    if (auto self = weak.lock()) self->fulfilFromFrame(picture);
  });
}

void PipelineBackdropStills::fulfilFromFrame(std::shared_ptr<const PixelBuffer> picture) {
  requireOn(main_);
  const std::optional<DisplayInfo> shown = callbacks_.display ? callbacks_.display() : std::nullopt;
  if (!shown) return;
  TavrelLogSink::emit("%@:backdrop REQUEST fulfilled from first frame after reconnect", logPrefix_);
  encodeStill({std::move(picture), {shown->boundsWidth, shown->boundsHeight}});
}

// ------------------------------------------------------------------ the still encode

void PipelineBackdropStills::encodeStill(StillRequest request) {
  requireOn(main_);
  // Each still is a full-display encode: one at a time per client, and whatever is asked
  // meanwhile is served by one more encode of the newest frame when it is done.
  if (encodeInFlight_) {
    const bool first = !coalesced_;
    coalesced_ = std::move(request);
    if (first) TavrelLogSink::emit("%@:backdrop still encode in flight — request coalesced", logPrefix_);
    return;
  }
  encodeInFlight_ = true;
  runStillEncode(std::move(request));
}

void PipelineBackdropStills::runStillEncode(StillRequest request) {
  requireOn(main_);
  const HostBackdropCache::Variant variant{
      callbacks_.dataSaverMode ? callbacks_.dataSaverMode() : DataSaverMode::standard, format_};
  notebook_->beginStillEncode();
  stillQueue_->post([weak = weak_from_this(), main = &main_, cache = cache_, variant, request = std::move(request)] {
    std::optional<HostBackdropCache::Encoded> encoded;
    if (cache && request.picture) encoded = cache->encode(*request.picture, variant);
    main->post([weak, encoded = std::move(encoded), displayPoints = request.displayPoints]() mutable {
      if (auto self = weak.lock()) self->finishStillEncode(std::move(encoded), displayPoints);
    });
  });
}

void PipelineBackdropStills::finishStillEncode(std::optional<HostBackdropCache::Encoded> encoded,
                                               Size displayPoints) {
  requireOn(main_);
  if (!encoded) {
    TavrelLogSink::emit("%@:backdrop FAIL encode still", logPrefix_);
    notebook_->invalidateLedger("encodeFailed");
  } else if (encoded->unchanged && notebook_->claimReuse(encoded->snapshot.generation)) {
    send(msg::BackdropUnchanged{encoded->snapshot.generation});
    TavrelLogSink::emit("%@ backdrop REUSE gen=%u — re-encode identical, still not re-sent (%d KB saved)", logPrefix_,
                        encoded->snapshot.generation, encoded->snapshot.data.size() / 1024);
  } else {
    // A snapshot the client never applied goes out again with its old generation.
    const auto& still = encoded->snapshot;
    notebook_->noteStillSent(still.generation);
    send(msg::BackdropStill{still.generation, displayPoints.width, displayPoints.height, still.pixelWidth,
                            still.pixelHeight, still.data});
    notebook_->startCollect(still.generation);
    TavrelLogSink::emit("%@ backdrop sent gen=%u %d×%d px %@=%d KB", logPrefix_, still.generation, still.pixelWidth,
                        still.pixelHeight, std::string(still.format.logToken()), still.data.size() / 1024);
  }
  std::optional<StillRequest> next = std::exchange(coalesced_, std::nullopt);
  if (!next) {
    encodeInFlight_ = false;
    return;
  }
  runStillEncode(std::move(*next));
}

// ------------------------------------------------------------------ acknowledgements

void PipelineBackdropStills::applied(std::uint32_t generation) {
  requireOn(main_);
  if (notebook_->handleBackdropApplied(generation) != DirtyNotebook::Ack::matched) return;
  if (callbacks_.onStillShown) callbacks_.onStillShown();
}

}  // namespace tavrel
