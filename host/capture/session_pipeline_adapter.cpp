#include "host/capture/session_pipeline_adapter.h"

#include <cmath>

#include "core/protocol/tavrel_message.h"

namespace tavrel {

SessionPipelineAdapter::SessionPipelineAdapter(std::shared_ptr<tavrel::HostClientPipeline> pipeline,
                                               const Clock& clock)
    : neighbour::HostClientPipeline(pipeline->id),
      pipeline_(std::move(pipeline)),
      clock_(clock),
      lastTakeAt_(clock.monotonicNow()),
      lastCounters_(pipeline_->counters()) {
  refresh();
}

void SessionPipelineAdapter::refresh() {
  viewerActive = pipeline_->viewerActive;
  streamingActive = pipeline_->streamingActive();
  hasVideoRoute = pipeline_->hasVideoRoute;
  captureOrigin = pipeline_->captureOrigin;
  captureSizePoints = pipeline_->captureSizePoints;
  visibleSizePoints = pipeline_->visibleSizePoints;
  localOffset = pipeline_->localOffset;
  capturePixelWidth = pipeline_->capturePixelWidth;
  capturePixelHeight = pipeline_->capturePixelHeight;
}

void SessionPipelineAdapter::ingest(const neighbour::CaptureSample& sample,
                                    const std::optional<std::vector<Rect>>& dirtyRects) {
  const MediaTime now = MediaTime::fromSeconds(clock_.monotonicNow(), 600);
  pipeline_->ingestPicture(sample, now, MediaTime::invalid(), dirtyRects);
}

neighbour::HostClientPipeline::PerfSecond SessionPipelineAdapter::takePerfSecond() {
  refresh();
  const double at = clock_.monotonicNow();
  const double seconds = at - lastTakeAt_;
  const auto counters = pipeline_->counters();
  PerfSecond second;
  second.dataSaverMode = pipeline_->dataSaverMode();
  if (seconds > 0) {
    second.cropFPS = static_cast<double>(counters.cropped - lastCounters_.cropped) / seconds;
    second.networkFPS = static_cast<double>(counters.encodedFrames - lastCounters_.encodedFrames) / seconds;
  }
  second.lastCropMs = pipeline_->lastCropMs();
  second.lastEncodeMs = pipeline_->lastEncodeMs();
  second.bitrateKbps = pipeline_->currentBitrateKbps();
  lastTakeAt_ = at;
  lastCounters_ = counters;
  return second;
}

void SessionPipelineAdapter::addSkippedFrames(int count) { pipeline_->noteWireSkips(count); }

void SessionPipelineAdapter::handle(const TavrelMessage& message) {
  if (const auto* ask = message.getIf<msg::RequestKeyframe>()) {
    pipeline_->requestKeyframe(ask->have);
  } else if (const auto* report = message.getIf<msg::ReceiverReport>()) {
    pipeline_->applyReceiverReport(report->framesReceived, report->framesLost, report->windowMillis);
  } else if (const auto* state = message.getIf<msg::ViewerState>()) {
    pipeline_->setViewerActive(state->active);
  } else if (const auto* saver = message.getIf<msg::SetDataSaver>()) {
    pipeline_->setDataSaverMode(saver->mode);
  }
}

void SessionPipelineAdapter::drainViewportSamples() {
  std::lock_guard lock(viewportLock);
  viewportWakeScheduled = false;
  pendingViewportSamples.clear();
}

}  // namespace tavrel
