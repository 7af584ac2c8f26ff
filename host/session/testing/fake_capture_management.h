#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/session/neighbours/capture_management.h"
#include "host/session/testing/neighbour_journal.h"

namespace tavrel::testing {

// Answers what a test sets and records every request.
class FakeSessionCaptureManagement : public neighbour::SessionCaptureManagement {
 public:
  explicit FakeSessionCaptureManagement(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}

  std::vector<std::shared_ptr<neighbour::HostClientPipeline>> pipelinesServedBy(const neighbour::HostCapture&) override {
    return servedByPinned;
  }
  void queueCaptureRetarget(const Retarget& r) override { journal_->note("capture.queueCaptureRetarget " + r.reason); }
  bool handleSelectDisplay(std::uint32_t displayID, HostClientID client) override {
    journal_->note("capture.handleSelectDisplay " + std::to_string(displayID) + " " + client.shortID());
    return ownCaptureMoves;
  }
  std::vector<std::shared_ptr<neighbour::HostCaptureSurface>> holdCaptureFrames() override { return {}; }
  bool displayChangeInProgress() override { return changeInProgress; }
  Task<void> startCapture(HostClientID client) override {
    journal_->note("capture.startCapture " + client.shortID());
    return done();
  }
  void ensureHeadlessDisplay(const std::string& reason) override {
    journal_->note("capture.ensureHeadlessDisplay " + reason);
  }
  void rememberDisplacedPin() override { journal_->note("capture.rememberDisplacedPin"); }
  std::vector<CaptureDisplayDescriptor> currentDisplayList() override { return displayList; }
  std::vector<MacDisplayEntry> macDisplays(std::optional<HostClientID> client) override {
    if (client) {
      if (auto it = perClient.find(*client); it != perClient.end()) return it->second;
    }
    return offered;
  }
  std::optional<Size> displayShapes(const std::vector<MacDisplayEntry>&) override { return shape; }
  void sendDisplayListIfChanged() override { journal_->note("capture.sendDisplayListIfChanged"); }
  AddedDisplayRow addedDisplayRow(const neighbour::AddedDisplays::Display& d) override {
    return {d.key.device + "#" + std::to_string(d.key.number), d.key.device, d.key.number, d.name, d.deviceName};
  }
  void updateAddedDisplayWatchers() override { journal_->note("capture.updateAddedDisplayWatchers"); }
  std::vector<HostClientID> resumeAfterAddedDisplaysSettle() override { return {}; }
  void releaseHeldFitScreenRequest(HostClientID client) override {
    journal_->note("capture.releaseHeldFitScreenRequest " + client.shortID());
  }

  void handleDeskScoped(const TavrelMessage& message, HostClientID client, std::uint16_t desk) override {
    journal_->note("capture.handleDeskScoped " + client.shortID() + " " + std::to_string(desk) + " " +
                   std::string(message.typeName()));
  }

  Task<neighbour::CaptureStartResult> ensureCapture(HostClientID client) override {
    journal_->note("capture.ensureCapture " + client.shortID());
    return started();
  }
  void handlePipelineFailure(HostClientID client, const std::string& reason,
                             const std::optional<neighbour::CaptureFailure>&) override {
    journal_->note("capture.handlePipelineFailure " + client.shortID() + " " + reason);
  }
  void updateViewerActivity() override { journal_->note("capture.updateViewerActivity"); }
  void updateCaptureFrameRates(std::optional<HostClientID>) override { journal_->note("capture.updateCaptureFrameRates"); }
  void updateCaptureCursors() override { journal_->note("capture.updateCaptureCursors"); }
  void scheduleSurfaceStop(const std::shared_ptr<neighbour::HostCapture>& capture, const std::string& reason) override {
    journal_->note("capture.scheduleSurfaceStop " +
                   (capture && capture->fixedDisplayID ? std::to_string(*capture->fixedDisplayID) : std::string("shared")) +
                   " " + reason);
  }
  void releaseFitScreenForNewerDial(HostClientID older) override {
    journal_->note("capture.releaseFitScreenForNewerDial " + older.shortID());
  }
  void settleFitScreenAfterPeerDrop(HostClientID client, bool owner, bool onlyThisDevice) override {
    journal_->note("capture.settleFitScreenAfterPeerDrop " + client.shortID() + (owner ? " owner" : "") +
                   (onlyThisDevice ? " only" : ""));
  }
  bool parkLingeringDisplayForViewer(HostClientID client) override {
    journal_->note("capture.parkLingeringDisplayForViewer " + client.shortID());
    return !parksForViewer;
  }

  std::vector<std::shared_ptr<neighbour::HostClientPipeline>> servedByPinned;
  bool parksForViewer = false;
  std::vector<MacDisplayEntry> offered;
  std::map<HostClientID, std::vector<MacDisplayEntry>> perClient;
  std::optional<Size> shape;
  std::vector<CaptureDisplayDescriptor> displayList;
  bool ownCaptureMoves = false;
  bool changeInProgress = false;

 private:
  static Task<void> done() { co_return; }
  static Task<neighbour::CaptureStartResult> started() { co_return neighbour::CaptureStartResult{}; }
  std::shared_ptr<NeighbourJournal> journal_;
};

}  // namespace tavrel::testing
