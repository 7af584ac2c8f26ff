#pragma once

#include <memory>

#include "host/capture/host_client_pipeline.h"
#include "host/ports/capture_services.h"

namespace tavrel {

// Presents a HostClientPipeline in the shape the session service expects of its pipeline
// neighbour: the main-side state as a snapshot, the per-second figures, skipped frames, and
// the capture surface's fan-out as a frame sink.
class SessionPipelineAdapter final : public HostClientPipelinePort {
 public:
  // `main` gives the presentation times of fanned-out frames, which carry none.
  SessionPipelineAdapter(std::shared_ptr<tavrel::HostClientPipeline> pipeline, const Clock& clock);

  tavrel::HostClientPipeline& pipeline() { return *pipeline_; }

  PipelineState snapshot() const override { return pipeline_->state(); }
  // The capture surface's fan-out (delivery thread).
  void ingest(const CapturedFrame& sample, const std::optional<std::vector<Rect>>& dirtyRects) override;
  // Stops the pipeline and the input target made with it.
  void stop() override;

  void videoRouteReady() override;
  void refitAfterDisplaySwitch() override;
  void prepareForDisplay(int pixelWidth, int pixelHeight) override {
    pipeline_->prepareForDisplay(pixelWidth, pixelHeight);
  }
  PipelinePerfSecond takePerfSecond() override;
  PerfRates samplePerfRates() override;
  void applyLinkReport(const LinkStats& stats) override { pipeline_->applyLinkReport(stats); }
  void addSkippedFrames(int count) override;
  void logSessionEnd() override { pipeline_->logSessionEnd(); }
  void handle(const TavrelMessage& message) override;
  void handleViewportUpdate(double originX, double originY, ViewportPanPhase phase) override;
  // Hands the reports the session queued to the pipeline's pan.
  void drainViewportSamples() override;

 private:
  std::shared_ptr<tavrel::HostClientPipeline> pipeline_;
  const Clock& clock_;
  double lastTakeAt_;
};

}  // namespace tavrel
