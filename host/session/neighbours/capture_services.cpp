#include "host/session/neighbours/capture_services.h"

namespace tavrel::neighbour {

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

}  // namespace tavrel::neighbour
