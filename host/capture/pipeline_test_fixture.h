#pragma once

// A client pipeline on the simulated encoder, everything on one ManualScheduler (virtual time,
// the test's thread, which holds the scheduler as the main executor). The pipeline shows
// display 1: 1000 x 800 points at the origin, captured at one pixel per point.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/first_answer.h"
#include "base/uuid.h"
#include "core/protocol/tavrel_message.h"
#include "host/capture/host_client_pipeline.h"
#include "base/manual_scheduler.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video/sim/sim_encoder_backend.h"
#include "tests/support/log_capture.h"

namespace tavrel::testing {

inline DisplayInfo pipelineDisplay(std::uint32_t id, double width, double height, double scale,
                                   double x = 0, double y = 0) {
  DisplayInfo info;
  info.displayID = id;
  info.boundsX = x;
  info.boundsY = y;
  info.boundsWidth = width;
  info.boundsHeight = height;
  info.backingScaleFactor = scale;
  return info;
}

inline Task<std::expected<void, std::string>> captureAlwaysRuns() { co_return std::expected<void, std::string>{}; }

class PipelineRig {
 public:
  PipelineRig() {
    SimEncoderBackend::Options options;
    options.delivery = SimDelivery::manual;
    options.clock = &scheduler;
    backend = std::make_shared<SimEncoderBackend>(options);
    encoder = H265Encoder::make(backend, scheduler, scheduler);
  }
  ~PipelineRig() {
    if (pipeline) pipeline->stop();
    scheduler.runUntilIdle();
    pipeline.reset();
    encoder.reset();
    scheduler.runUntilIdle();
  }

  std::shared_ptr<HostClientPipeline> make(RateControlProfile profile = RateControlProfile::lan) {
    HostClientPipeline::Callbacks callbacks;
    callbacks.sendVideo = [this](const VideoFrameData& frame) { sent.push_back(frame); };
    callbacks.getDisplayInfo = [this] { return shown; };
    callbacks.ensureSharedCapture = [] { return captureAlwaysRuns(); };
    callbacks.onPipelineFailed = [this](std::string reason, std::optional<std::string>) {
      failures.push_back(reason);
    };
    callbacks.sendControl = [this](const TavrelMessage& message) { control.push_back(message); };
    callbacks.onDisplayChanged = [this] { ++displayChanges; };
    callbacks.setStatusDetail = [this](std::optional<std::string> detail) { statusDetail = detail; };
    callbacks.latestFrame = [this] { return held; };
    callbacks.wireVideoDepth = [this] { return wireDepth; };
    callbacks.onViewerActivityChanged = [this] {
      if (viewerActivityChanged) viewerActivityChanged();
    };
    auto made = HostClientPipeline::make(HostClientID{Uuid::random()}, profile, encoder, scheduler, scheduler,
                                         std::move(callbacks));
    made->bindEncoderCallbacks();
    if (!pipeline) pipeline = made;
    return made;
  }

  // Capabilities of a 400 x 300 point client in the given mode, applied with a route, and the
  // stream started.
  void startStream(ViewportMode mode = ViewportMode::peep) {
    ClientCapabilities caps;
    caps.pointsWidth = 400;
    caps.pointsHeight = 300;
    caps.viewportMode = mode;
    pipeline->handle(msg::ClientCaps{caps});
    pipeline->videoRouteReady();
    scheduler.runUntilIdle();
    ASSERT_TRUE(pipeline->streamingActive());
  }

  // A streaming peep-hole viewer with a held full-display frame to re-crop.
  void streamPeep() {
    make();
    held = HostClientPipeline::HeldFrame{picture(1000, 800), MediaTime::make(600, 600), MediaTime::make(10, 600)};
    startStream();
    // The frame every start forces through the gates.
    pipeline->ingest({picture(1000, 800), MediaTime::make(0, 600), MediaTime::make(10, 600), {}}, std::vector<Rect>{});
    pump();
    sent.clear();
  }

  // Encodes and delivers everything waiting.
  void pump() {
    scheduler.runUntilIdle();
    while (backend->deliverAll() > 0) scheduler.runUntilIdle();
  }

  static std::shared_ptr<PixelBuffer> picture(int width, int height, std::uint8_t luma = 100) {
    auto buffer = PixelBuffer::make(PixelFormat::nv12, width, height);
    buffer->fill(luma, 90, 150);
    return buffer;
  }

  template <class M>
  std::vector<M> sentControl() const {
    std::vector<M> out;
    for (const auto& message : control) {
      if (const auto* m = message.getIf<M>()) out.push_back(*m);
    }
    return out;
  }

  ManualScheduler scheduler;
  // The test's thread plays the main executor: calls made straight from a test meet the
  // pipeline parts' thread rule as the session's calls on the main executor do.
  detail::RunScope mainScope{&scheduler};
  std::shared_ptr<SimEncoderBackend> backend;
  std::shared_ptr<H265Encoder> encoder;
  std::optional<DisplayInfo> shown = pipelineDisplay(1, 1000, 800, 1);
  std::optional<HostClientPipeline::HeldFrame> held;
  std::vector<TavrelMessage> control;
  int displayChanges = 0;
  std::vector<std::string> failures;
  std::optional<std::string> statusDetail;
  std::vector<VideoFrameData> sent;
  int wireDepth = 0;
  // What the test does when the pipeline says its viewer or stream changed.
  std::function<void()> viewerActivityChanged;
  std::shared_ptr<HostClientPipeline> pipeline;
  LogCapture log;
};

}  // namespace tavrel::testing
