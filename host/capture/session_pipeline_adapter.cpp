#include "host/capture/session_pipeline_adapter.h"

#include <cmath>

#include "core/protocol/tavrel_message.h"

namespace tavrel {

SessionPipelineAdapter::SessionPipelineAdapter(std::shared_ptr<tavrel::HostClientPipeline> pipeline,
                                               const Clock& clock)
    : HostClientPipelinePort(pipeline->id),
      pipeline_(std::move(pipeline)),
      clock_(clock),
      lastTakeAt_(clock.monotonicNow()) {}

void SessionPipelineAdapter::ingest(const CapturedFrame& sample,
                                    const std::optional<std::vector<Rect>>& dirtyRects) {
  // A frame without a capture time (a test's, or a backend that keeps none) is stamped on arrival.
  const MediaTime presented =
      sample.presentationTime.isValid() ? sample.presentationTime : MediaTime::fromSeconds(clock_.monotonicNow(), 600);
  pipeline_->ingestPicture(sample.image, presented, MediaTime::invalid(), dirtyRects);
}

PipelinePerfSecond SessionPipelineAdapter::takePerfSecond() {
  return pipeline_->takePerfSecond();
}

HostClientPipelinePort::PerfRates SessionPipelineAdapter::samplePerfRates() {
  return {pipeline_->perf().cropFPS.fps(), pipeline_->perf().networkFPS.fps(), pipeline_->lastCropMs(),
          pipeline_->lastEncodeMs(), pipeline_->currentBitrateKbps()};
}

void SessionPipelineAdapter::videoRouteReady() {
  pipeline_->videoRouteReady();
}

void SessionPipelineAdapter::refitAfterDisplaySwitch() {
  pipeline_->refitAfterDisplaySwitch();
}

void SessionPipelineAdapter::addSkippedFrames(int count) { pipeline_->noteWireSkips(count); }

void SessionPipelineAdapter::handle(const TavrelMessage& message) {
  pipeline_->handle(message);
}

void SessionPipelineAdapter::stop() {
  pipeline_->stop();
  if (input) input->stop();
}

void SessionPipelineAdapter::handleViewportUpdate(double originX, double originY, ViewportPanPhase phase) {
  // A pan report moves the origin only.
  pipeline_->queueViewportSample(
      {{originX, originY}, {}, {}, ViewportNavigationMode::navigating, phase, false});
}

void SessionPipelineAdapter::drainViewportSamples() {
  std::vector<ViewportSample> queued;
  {
    std::lock_guard lock(viewportLock);
    viewportWakeScheduled = false;
    queued.swap(pendingViewportSamples);
  }
  pipeline_->acceptViewportSamples(queued);
}

}  // namespace tavrel
