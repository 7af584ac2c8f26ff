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

  void moveClient(HostClientID client, const std::shared_ptr<neighbour::HostCapture>&,
                  const std::string& reason) override {
    journal_->note("capture.moveClient " + client.shortID() + " " + reason);
  }
  Task<void> handleAddDisplay(AddDisplayChange change, HostClientID client) override {
    journal_->note("capture.handleAddDisplay " + client.shortID() + " " + change.device + " " + change.deviceName +
                   " " + std::to_string(change.shape.pixelWidth) + "x" + std::to_string(change.shape.pixelHeight));
    addChanges.push_back(change);
    return done();
  }
  Task<void> handleRemoveDisplay(std::uint16_t number, std::string deviceName, HostClientID client) override {
    journal_->note("capture.handleRemoveDisplay " + client.shortID() + " " + std::to_string(number) + " " + deviceName);
    return done();
  }
  Task<void> handleReshapeDisplay(ReshapeDisplayChange change, HostClientID client) override {
    journal_->note("capture.handleReshapeDisplay " + client.shortID() + " " + std::to_string(change.number) + " " +
                   std::to_string(change.shape.pixelWidth) + "x" + std::to_string(change.shape.pixelHeight));
    return done();
  }
  Task<void> handleArrangeDisplays(std::vector<DisplayPlacement> placements, std::uint32_t mainDisplayID,
                                   std::string deviceName) override {
    journal_->note("capture.handleArrangeDisplays " + std::to_string(placements.size()) + " main=" +
                   std::to_string(mainDisplayID) + " " + deviceName);
    return done();
  }
  void openDesk(const DeskOpenRequest& request, HostClientID client) override {
    journal_->note("capture.openDesk " + client.shortID() + " " + std::to_string(request.desk));
  }
  void closeDesk(HostClientID deskPipelineID, const std::string& reason) override {
    journal_->note("capture.closeDesk " + deskPipelineID.shortID() + " " + reason);
  }
  void releaseFitStreamHold(HostClientID client, const std::string& reason) override {
    journal_->note("capture.releaseFitStreamHold " + client.shortID() + " " + reason);
  }
  Task<void> enterFitScreen(HostClientID client, std::uint32_t width, std::uint32_t height, double) override {
    journal_->note("capture.enterFitScreen " + client.shortID() + " " + std::to_string(width) + "x" +
                   std::to_string(height));
    return done();
  }
  Task<void> leaveFitScreen(HostClientID client, double) override {
    journal_->note("capture.leaveFitScreen " + client.shortID());
    return done();
  }
  void handleDisplayParametersChanged() override { journal_->note("capture.handleDisplayParametersChanged"); }
  void updateCaptureCursors() override { journal_->note("capture.updateCaptureCursors"); }
  void giveDisplaysBackToLocalUser() override { journal_->note("capture.giveDisplaysBackToLocalUser"); }
  bool hasRecentAuthorisedDevice() override { return recentAuthorisedDevice; }
  Task<void> frontWindowDisplay(std::string bundleID, HostClientID client, double wait) override {
    journal_->note("capture.frontWindowDisplay " + bundleID + " " + client.shortID() + " " +
                   std::to_string(static_cast<int>(wait)));
    return done();
  }

  std::vector<AddDisplayChange> addChanges;
  bool recentAuthorisedDevice = false;
  std::vector<std::shared_ptr<neighbour::HostClientPipeline>> servedByPinned;
  std::vector<MacDisplayEntry> offered;
  std::map<HostClientID, std::vector<MacDisplayEntry>> perClient;
  std::optional<Size> shape;
  std::vector<CaptureDisplayDescriptor> displayList;
  bool ownCaptureMoves = false;
  bool changeInProgress = false;

 private:
  static Task<void> done() { co_return; }
  std::shared_ptr<NeighbourJournal> journal_;
};

}  // namespace tavrel::testing
