#include "host/ports/capture_services.h"

namespace tavrel {

Task<bool> PermissionServicePort::requestScreenRecording() { co_return hasScreenRecording(); }

Task<CaptureStartResult> HostCaptureSurfacePort::start() {
  {
    std::lock_guard lock(startLock);
    isStreaming = true;
    isStarting = false;
  }
  co_return CaptureStartResult{};
}

Task<void> HostCaptureSurfacePort::waitForStartInFlight() { co_return; }

HostCaptureSurfacePort::StartState HostCaptureSurfacePort::startState() {
  std::lock_guard lock(startLock);
  return {isStreaming, isStarting};
}

std::optional<std::uint32_t> HostCaptureSurfacePort::streamedDisplayID() {
  if (!startState().streaming) return std::nullopt;
  return preferredDisplayID();
}

void HostCaptureSurfacePort::setShowsCursor(bool, std::function<void(bool)> completion) {
  if (completion) completion(true);
}

Task<CaptureStartResult> HostCaptureSurfacePort::resizeLiveStream(std::uint32_t) {
  if (!startState().streaming) {
    co_return std::unexpected(CaptureFailure{CaptureFailureKind::notRunning, "The capture is not running."});
  }
  co_return CaptureStartResult{};
}

void HostCaptureSurfacePort::holdFrames() {
  std::lock_guard lock(frameLock);
  holdingFrames = true;
}

void HostCaptureSurfacePort::releaseFrameHold() {
  std::lock_guard lock(frameLock);
  holdingFrames = false;
}

std::string HostCapturePort::logDisplaySuffix() const {
  if (!fixedDisplayID) return {};
  return " (display " + std::to_string(*fixedDisplayID) + ")";
}

void HostCapturePort::cancelRestartRetry() {
  if (restartRetryWork) restartRetryWork->cancel();
  restartRetryWork.reset();
  restartAttempt = 0;
  restartOrigin.clear();
}

std::string HostClientPipelinePort::modeLabel(const PipelinePerfSecond& second) {
  std::string label;
  if (second.viewportMode == ViewportMode::workstation) {
    label = "desk";
  } else {
    label = second.navigationMode == ViewportNavigationMode::navigating ? "peep-1.5x" : "peep-1x";
  }
  if (second.dataSaverMode == DataSaverMode::reduced) label += "-saver";
  return label;
}

std::string HostClientPipelinePort::perfBottleneck(const PipelinePerfSecond& second) {
  return perfBottleneck(second.viewportShed.count, second.panShed.count, second.handoffShed.count,
                        second.encoderShed.count, second.encoderDrops, second.wireShed.count);
}

std::string HostClientPipelinePort::perfBottleneck(std::int64_t viewportShed, std::int64_t panShed,
                                               std::int64_t handoffShed, std::int64_t encoderShed,
                                               std::int64_t encoderDrops, std::int64_t wireShed) {
  if (viewportShed > 0) return "viewport";
  if (panShed > 0) return "pan-crop";
  if (handoffShed > 0) return "encode-pump";
  if (encoderShed > 0) return "encode-vt";
  if (encoderDrops > 0) return "encode-ratecap";
  if (wireShed > 0) return "wire";
  return {};
}

}  // namespace tavrel
