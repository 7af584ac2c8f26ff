#include "host/session/neighbours/capture_services.h"

namespace tavrel::neighbour {

Task<bool> PermissionService::requestScreenRecording() { co_return hasScreenRecording(); }

Task<CaptureStartResult> HostCaptureSurface::start() {
  {
    std::lock_guard lock(startLock);
    isStreaming = true;
    isStarting = false;
  }
  co_return CaptureStartResult{};
}

Task<void> HostCaptureSurface::waitForStartInFlight() { co_return; }

HostCaptureSurface::StartState HostCaptureSurface::startState() {
  std::lock_guard lock(startLock);
  return {isStreaming, isStarting};
}

std::optional<std::uint32_t> HostCaptureSurface::streamedDisplayID() {
  if (!startState().streaming) return std::nullopt;
  return preferredDisplayID();
}

void HostCaptureSurface::setShowsCursor(bool, std::function<void(bool)> completion) {
  if (completion) completion(true);
}

Task<CaptureStartResult> HostCaptureSurface::resizeLiveStream(std::uint32_t) {
  if (!startState().streaming) {
    co_return std::unexpected(CaptureFailure{CaptureFailureKind::notRunning, "The capture is not running."});
  }
  co_return CaptureStartResult{};
}

void HostCaptureSurface::holdFrames() {
  std::lock_guard lock(frameLock);
  holdingFrames = true;
}

void HostCaptureSurface::releaseFrameHold() {
  std::lock_guard lock(frameLock);
  holdingFrames = false;
}

std::string HostCapture::logDisplaySuffix() const {
  if (!fixedDisplayID) return {};
  return " (display " + std::to_string(*fixedDisplayID) + ")";
}

void HostCapture::cancelRestartRetry() {
  if (restartRetryWork) restartRetryWork->cancel();
  restartRetryWork.reset();
  restartAttempt = 0;
  restartOrigin.clear();
}

std::string HostClientPipeline::modeLabel(const PerfSecond& second) {
  std::string label;
  if (second.viewportMode == ViewportMode::workstation) {
    label = "desk";
  } else {
    label = second.navigationMode == ViewportNavigationMode::navigating ? "peep-1.5x" : "peep-1x";
  }
  if (second.dataSaverMode == DataSaverMode::reduced) label += "-saver";
  return label;
}

std::string HostClientPipeline::perfBottleneck(const PerfSecond& second) {
  if (second.viewportShed.count > 0) return "viewport";
  if (second.panShed.count > 0) return "pan-crop";
  if (second.handoffShed.count > 0) return "encode-pump";
  if (second.encoderShed.count > 0) return "encode-vt";
  if (second.encoderDrops > 0) return "encode-ratecap";
  if (second.wireShed.count > 0) return "wire";
  return {};
}

}  // namespace tavrel::neighbour
