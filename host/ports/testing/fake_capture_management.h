#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/ports/capture_management.h"
#include "host/ports/testing/neighbour_journal.h"

namespace tavrel::testing {

// Answers what a test sets and records every request.
class FakeSessionCaptureManagement : public SessionCaptureManagement {
 public:
  ~FakeSessionCaptureManagement() override;
  explicit FakeSessionCaptureManagement(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}

  std::vector<std::shared_ptr<HostClientPipelinePort>> pipelinesServedBy(const HostCapturePort&) override {
    return servedByPinned;
  }
  void queueCaptureRetarget(const Retarget& r) override { journal_->note("capture.queueCaptureRetarget " + r.reason); }
  bool handleSelectDisplay(std::uint32_t displayID, HostClientID client) override {
    journal_->note("capture.handleSelectDisplay " + std::to_string(displayID) + " " + client.shortID());
    return ownCaptureMoves;
  }
  std::vector<std::shared_ptr<HostCaptureSurfacePort>> holdCaptureFrames() override { return {}; }
  bool displayChangeInProgress() override { return changeInProgress; }
  Task<void> startCapture(HostClientID client) override {
    journal_->note("capture.startCapture " + client.shortID());
    return done();
  }
  void ensureHeadlessDisplay(const std::string& reason) override {
    journal_->note("capture.ensureHeadlessDisplay " + reason);
  }
  void rememberDisplacedPin() override { journal_->note("capture.rememberDisplacedPin"); }
  void arrangeDisplaysAtThisMac(const std::vector<DisplayPlacement>& placements, std::uint32_t mainDisplayID) override {
    std::string line = "capture.arrangeDisplaysAtThisMac main=" + std::to_string(mainDisplayID);
    for (const auto& p : placements) {
      line += " " + std::to_string(p.displayID) + "@" + std::to_string(static_cast<long long>(p.x)) + "," +
              std::to_string(static_cast<long long>(p.y));
    }
    journal_->note(line);
  }
  std::vector<CaptureDisplayDescriptor> currentDisplayList() override { return displayList; }
  std::vector<MacDisplayEntry> macDisplays(std::optional<HostClientID> client) override {
    if (client) {
      if (auto it = perClient.find(*client); it != perClient.end()) return it->second;
    }
    return offered;
  }
  std::optional<Size> displayShapes(const std::vector<MacDisplayEntry>&) override { return shape; }
  void sendDisplayListIfChanged() override { journal_->note("capture.sendDisplayListIfChanged"); }
  AddedDisplayRow addedDisplayRow(const AddedDisplays::Display& d) override {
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

  void moveClient(HostClientID client, const std::shared_ptr<HostCapturePort>&,
                  const std::string& reason) override {
    journal_->note("capture.moveClient " + client.shortID() + " " + reason);
  }
  void refuseAddDisplay(HostClientID client, const AddDisplayRequest& request, const std::string& reason) override {
    journal_->note("capture.refuseAddDisplay " + client.shortID() + " " + std::to_string(request.requestID) + " " +
                   reason);
  }
  Task<void> handleAddDisplay(AddDisplayRequest request, std::uint32_t pixelWidth, std::uint32_t pixelHeight,
                              HostClientID client) override {
    journal_->note("capture.handleAddDisplay " + client.shortID() + " " + std::to_string(request.requestID) + " " +
                   std::to_string(pixelWidth) + "x" + std::to_string(pixelHeight));
    adds.push_back({request, pixelWidth, pixelHeight});
    return done();
  }
  Task<void> handleRemoveDisplay(std::uint16_t number, HostClientID client) override {
    journal_->note("capture.handleRemoveDisplay " + client.shortID() + " " + std::to_string(number));
    return done();
  }
  Task<void> handleReshapeDisplay(std::uint16_t number, VirtualDisplayShape shape,
                                  HostClientID client) override {
    journal_->note("capture.handleReshapeDisplay " + client.shortID() + " " + std::to_string(number) + " " +
                   std::to_string(shape.pixelWidth) + "x" + std::to_string(shape.pixelHeight));
    return done();
  }
  Task<void> handleArrangeDisplays(std::vector<DisplayPlacement> placements, std::uint32_t mainDisplayID,
                                   HostClientID client) override {
    journal_->note("capture.handleArrangeDisplays " + client.shortID() + " " + std::to_string(placements.size()) +
                   " main=" + std::to_string(mainDisplayID));
    return done();
  }
  void openDesk(const DeskOpenRequest& request, HostClientID client) override {
    journal_->note("capture.openDesk " + client.shortID() + " " + std::to_string(request.desk));
  }
  void closeDesk(HostClientID owner, std::uint16_t number, const std::string& reason, bool tellOwner) override {
    journal_->note("capture.closeDesk " + owner.shortID() + " " + std::to_string(number) + " " + reason +
                   (tellOwner ? " told" : ""));
  }
  void releaseFitStreamHold(HostClientID client, const std::string& reason) override {
    journal_->note("capture.releaseFitStreamHold " + client.shortID() + " " + reason);
  }
  Task<void> enterFitScreen(HostClientID client, double width, double height, double) override {
    journal_->note("capture.enterFitScreen " + client.shortID() + " " + std::to_string(static_cast<int>(width)) + "x" +
                   std::to_string(static_cast<int>(height)));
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
  void frontWindowDisplay(const std::string& bundleID, HostClientID client, double timeLimit) override {
    journal_->note("capture.frontWindowDisplay " + bundleID + " " + client.shortID() + " " +
                   std::to_string(static_cast<int>(timeLimit)));
  }

  struct Add {
    AddDisplayRequest request;
    std::uint32_t pixelWidth = 0;
    std::uint32_t pixelHeight = 0;
  };
  std::vector<Add> adds;
  bool recentAuthorisedDevice = false;
  Task<CaptureStartResult> ensureCapture(HostClientID client) override {
    journal_->note("capture.ensureCapture " + client.shortID());
    return started();
  }
  void handlePipelineFailure(HostClientID client, const std::string& reason,
                             const std::optional<CaptureFailure>&) override {
    journal_->note("capture.handlePipelineFailure " + client.shortID() + " " + reason);
  }
  void updateViewerActivity() override { journal_->note("capture.updateViewerActivity"); }
  void closeDesks(HostClientID owner, const std::string& reason, bool tellOwner) override {
    journal_->note("capture.closeDesks " + owner.shortID() + " " + reason + (tellOwner ? " told" : ""));
  }
  void armDeviceGraceWatch() override { journal_->note("capture.armDeviceGraceWatch"); }
  void refreshLinkProbes() override { journal_->note("capture.refreshLinkProbes"); }
  void updateCaptureFrameRates(std::optional<HostClientID>) override { journal_->note("capture.updateCaptureFrameRates"); }
  void scheduleSurfaceStop(const std::shared_ptr<HostCapturePort>& capture, const std::string& reason) override {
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

  std::optional<std::uint32_t> pinnedCaptureDisplayID() const override { return pinned; }
  void setPinnedCaptureDisplayID(std::optional<std::uint32_t> displayID) override { pinned = displayID; }
  std::optional<std::uint32_t> displacedPinnedDisplayID() const override { return displaced; }
  void setDisplacedPinnedDisplayID(std::optional<std::uint32_t> displayID) override { displaced = displayID; }
  bool isDisplayParametersChangeHeld() const override { return heldChange; }
  bool takeHeldDisplayParametersChange() override { return std::exchange(heldChange, false); }
  const std::map<HostClientID, std::shared_ptr<HostCapturePort>>& clientSideCaptures() const override {
    return onOwnDisplay;
  }
  const std::map<HostClientID, HostDesk>& desks() const override { return openDesks; }
  const std::vector<HostClientID>& fitEntersInFlight() const override { return entersInFlight; }
  void noteFitEnterStarted(HostClientID client) override { entersInFlight.push_back(client); }
  std::shared_ptr<HostCapturePort> takeClientSideCapture(HostClientID client) override {
    auto node = onOwnDisplay.extract(client);
    return node ? node.mapped() : nullptr;
  }

  // The capture state, as a test sets it.
  std::optional<std::uint32_t> pinned;
  std::optional<std::uint32_t> displaced;
  bool heldChange = false;
  std::map<HostClientID, std::shared_ptr<HostCapturePort>> onOwnDisplay;
  std::map<HostClientID, HostDesk> openDesks;
  std::vector<HostClientID> entersInFlight;

  std::vector<std::shared_ptr<HostClientPipelinePort>> servedByPinned;
  bool parksForViewer = false;
  std::vector<MacDisplayEntry> offered;
  std::map<HostClientID, std::vector<MacDisplayEntry>> perClient;
  std::optional<Size> shape;
  std::vector<CaptureDisplayDescriptor> displayList;
  bool ownCaptureMoves = false;
  bool changeInProgress = false;

 private:
  static Task<void> done() { co_return; }
  static Task<CaptureStartResult> started() { co_return CaptureStartResult{}; }
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeFrontWindowLocator : public FrontWindowLocator {
 public:
  ~FakeFrontWindowLocator() override;
  std::vector<RunningApp> runningApplications(const std::string& bundleID) override {
    ++looks;
    auto it = apps.find(bundleID);
    return it == apps.end() ? std::vector<RunningApp>{} : it->second;
  }
  std::optional<std::uint32_t> frontWindowDisplay(std::int32_t pid) override {
    auto it = windows.find(pid);
    if (it == windows.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::vector<RunningApp>> apps;
  std::map<std::int32_t, std::uint32_t> windows;
  int looks = 0;
};

// Answers each comparison from a script, one answer per look; none once it runs out.
class FakeCaptureVerifier : public HostCaptureVerifierPort {
 public:
  ~FakeCaptureVerifier() override;
  Task<std::optional<Comparison>> compare(CapturedFrame, std::uint32_t displayID) override {
    compared.push_back(displayID);
    std::optional<Comparison> answer;
    if (!script.empty()) {
      answer = script.front();
      script.erase(script.begin());
    }
    co_return answer;
  }
  std::vector<std::optional<Comparison>> script;
  std::vector<std::uint32_t> compared;
};

}  // namespace tavrel::testing
