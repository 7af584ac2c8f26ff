#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/session/neighbours/capture_management.h"

namespace tavrel {

// Stands in for the session's capture and display management until it joins the host
// program: no capture is started or moved for a client (the request is logged), no display
// list is offered, and the one shared capture keeps the pinned display.
class PlaceholderCaptureManagement final : public neighbour::SessionCaptureManagement {
 public:
  std::vector<std::shared_ptr<neighbour::HostClientPipeline>> pipelinesServedBy(const neighbour::HostCapture&) override {
    return {};
  }
  void queueCaptureRetarget(const Retarget&) override {}
  bool handleSelectDisplay(std::uint32_t displayID, HostClientID client) override;
  std::vector<std::shared_ptr<neighbour::HostCaptureSurface>> holdCaptureFrames() override { return {}; }
  bool displayChangeInProgress() override { return false; }
  Task<void> startCapture(HostClientID client) override;
  void ensureHeadlessDisplay(const std::string&) override {}
  void rememberDisplacedPin() override {}
  std::vector<CaptureDisplayDescriptor> currentDisplayList() override { return {}; }
  std::vector<MacDisplayEntry> macDisplays(std::optional<HostClientID>) override { return {}; }
  std::optional<Size> displayShapes(const std::vector<MacDisplayEntry>&) override { return std::nullopt; }
  void sendDisplayListIfChanged() override {}
  AddedDisplayRow addedDisplayRow(const neighbour::AddedDisplays::Display& display) override;
  void updateAddedDisplayWatchers() override {}
  std::vector<HostClientID> resumeAfterAddedDisplaysSettle() override { return {}; }
  void releaseHeldFitScreenRequest(HostClientID) override {}
  void handleDeskScoped(const TavrelMessage& message, HostClientID client, std::uint16_t desk) override;
};

}  // namespace tavrel
