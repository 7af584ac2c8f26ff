// The pipeline's stream messages and the capture geometry taken from the client's capabilities.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/media/viewport_math.h"
#include "core/protocol/tavrel_message.h"
#include "host/capture/host_client_pipeline.h"

namespace tavrel {

namespace {

std::string wholePoints(double value) { return std::to_string(static_cast<std::int64_t>(std::llround(value))); }

}  // namespace

// ------------------------------------------------------------------ message dispatch

void HostClientPipeline::handle(const TavrelMessage& message) {
  requireOn(main_);
  if (const auto* ask = message.getIf<msg::RequestKeyframe>()) {
    requestKeyframe(ask->have);
  } else if (const auto* caps = message.getIf<msg::ClientCaps>()) {
    clientCaps = caps->caps;
    stills_->applyFormats(caps->caps.backdropFormats.value_or(BackdropFormats::jpeg));
    setDataSaverMode(caps->caps.dataSaverMode.value_or(DataSaverMode::standard));
    if (caps->caps.viewportMode) {
      setViewportMode(*caps->caps.viewportMode);
    } else {
      applyClientCaps(caps->caps);
    }
  } else if (const auto* update = message.getIf<msg::ViewportUpdate>()) {
    if (viewportMode == ViewportMode::workstation) return;
    // A pan report moves the origin only; its velocity is not used.
    acceptViewportSamples({ViewportSample{{update->originX, update->originY},
                                          {},
                                          {},
                                          ViewportNavigationMode::navigating,
                                          update->phase,
                                          false}});
  } else if (const auto* state = message.getIf<msg::ViewportState>()) {
    if (viewportMode == ViewportMode::workstation) return;
    acceptViewportSamples({ViewportSample{{state->captureOriginX, state->captureOriginY},
                                          {state->captureWidthPoints, state->captureHeightPoints},
                                          {state->visibleWidthPoints, state->visibleHeightPoints},
                                          state->mode,
                                          state->phase,
                                          true}});
  } else if (message.is<msg::StopStream>()) {
    stopStreaming(false);
  } else if (const auto* viewer = message.getIf<msg::ViewerState>()) {
    setViewerActive(viewer->active);
  } else if (const auto* mode = message.getIf<msg::ViewportMode>()) {
    setViewportMode(mode->mode);
  } else if (const auto* report = message.getIf<msg::ReceiverReport>()) {
    applyReceiverReport(report->framesReceived, report->framesLost, report->windowMillis);
  } else if (const auto* saver = message.getIf<msg::SetDataSaver>()) {
    setDataSaverMode(saver->mode);
  } else if (message.is<msg::RequestBackdrop>()) {
    stills_->request();
  } else if (const auto* applied = message.getIf<msg::BackdropApplied>()) {
    stills_->applied(applied->generation);
  }
}

// ------------------------------------------------------------------ capture geometry

void HostClientPipeline::applyClientCaps(const ClientCapabilities& caps) {
  requireOn(main_);
  const std::optional<DisplayInfo> shown = display();
  if (!shown) return;
  const int previousWidth = capturePixelWidth;
  const int previousHeight = capturePixelHeight;
  const Size displaySize{shown->boundsWidth, shown->boundsHeight};
  if (viewportMode == ViewportMode::workstation) {
    visibleSizePoints = displaySize;
    captureSizePoints = displaySize;
    localOffset = {};
    captureOrigin = {};
  } else {
    const double millimetres =
        callbacks_.displayHeightMillimeters ? callbacks_.displayHeightMillimeters(shown->displayID) : 0.0;
    const auto hole = ViewportMath::physicalPhonePeepHole(caps.pointsWidth, caps.pointsHeight, {{0, 0}, displaySize},
                                                          millimetres, 0);
    visibleSizePoints = hole.visible;
    captureSizePoints = hole.capture;
    localOffset = {std::max(0.0, (hole.capture.width - hole.visible.width) / 2),
                   std::max(0.0, (hole.capture.height - hole.visible.height) / 2)};
    captureOrigin = {displaySize.width / 2 - hole.visible.width / 2 - localOffset.x,
                     displaySize.height / 2 - hole.visible.height / 2 - localOffset.y};
  }
  const auto pixels = ViewportMath::capturePixels(captureSizePoints, shown->backingScaleFactor);
  capturePixelWidth = pixels.width;
  capturePixelHeight = pixels.height;
  commitCropGeometry(displaySize.width, displaySize.height);
  if (hasVideoRoute) sendStreamGeometry();
  if (streamingActive()) {
    if (capturePixelWidth == previousWidth && capturePixelHeight == previousHeight) {
      askAndForce();
    } else {
      reconfigure(capturePixelWidth, capturePixelHeight, false, "Encode resize after viewport mode failed", nullptr);
    }
  }
  if (callbacks_.onOverlayRefreshNeeded) callbacks_.onOverlayRefreshNeeded();
  if (callbacks_.setStatusDetail) {
    std::string detail = viewportMode == ViewportMode::workstation ? "workstation full-desk" : "peep-hole";
    detail[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(detail[0])));
    detail += " " + wholePoints(visibleSizePoints.width) + "×" + wholePoints(visibleSizePoints.height) + " pt → " +
              std::to_string(capturePixelWidth) + "×" + std::to_string(capturePixelHeight) + " px";
    callbacks_.setStatusDetail(detail);
  }
}

void HostClientPipeline::sendStreamGeometry() {
  requireOn(main_);
  if (!(captureSizePoints.width > 0) || !(visibleSizePoints.width > 0)) return;
  if (!callbacks_.sendControl) return;
  callbacks_.sendControl(msg::StreamGeometry{captureSizePoints.width, captureSizePoints.height,
                                             visibleSizePoints.width, visibleSizePoints.height, capturePixelWidth,
                                             capturePixelHeight});
}

void HostClientPipeline::setViewportMode(ViewportMode mode) {
  requireOn(main_);
  if (mode != viewportMode) {
    TavrelLogSink::emit("%@:viewportMode → %@", logPrefix, mode == ViewportMode::workstation ? "workstation" : "peep");
    viewportMode = mode;
    viewport_->reset();
    clearNotebook("viewportMode");
    clearHandoffs();
    clearPanRecrops();
  }
  if (clientCaps) applyClientCaps(*clientCaps);
}

void HostClientPipeline::videoRouteReady() {
  requireOn(main_);
  hasVideoRoute = true;
  if (auto shown = display()) {
    didSendDisplayInfo = true;
    if (callbacks_.sendControl) callbacks_.sendControl(msg::DisplayInfo{*shown});
  }
  if (!clientCaps || streamingActive()) return;
  if (viewerActive) {
    startStreaming(true);
    return;
  }
  TavrelLogSink::emit("%@:video route ready — viewer inactive; defer encode until foreground", logPrefix);
  if (callbacks_.onViewerActivityChanged) callbacks_.onViewerActivityChanged();
}

void HostClientPipeline::prepareForDisplay(int pixelWidth, int pixelHeight) {
  requireOn(main_);
  const std::int64_t pixels = std::int64_t{pixelWidth} * pixelHeight;
  encoder_->prepareAhead(pixelWidth, pixelHeight, encodeScale(dataSaverMode(), pixels), PreparationUrgency::imminent);
}

void HostClientPipeline::refitAfterDisplaySwitch() {
  requireOn(main_);
  if (callbacks_.onDisplayChanged) callbacks_.onDisplayChanged();
  viewport_->reset();
  clearNotebook("displaySwitch");
  invalidateBackdropLedger("displaySwitch");
  clearHandoffs();
  clearPanRecrops();
  if (!clientCaps) {
    if (auto shown = display(); shown && hasVideoRoute) {
      didSendDisplayInfo = true;
      if (callbacks_.sendControl) callbacks_.sendControl(msg::DisplayInfo{*shown});
    }
  } else {
    applyClientCaps(*clientCaps);
  }
  if (streamingActive()) {
    askAndForce();
    TavrelLogSink::emit("%@:refit after display switch encode=%d×%d", logPrefix, capturePixelWidth,
                        capturePixelHeight);
  } else {
    gate_.forceNext();
  }
}

}  // namespace tavrel
