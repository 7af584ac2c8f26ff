#pragma once

#include "host/ports/capture_manager_context.h"

namespace tavrel {

class HostSessionService;

// The session service as its capture manager sees it: forwards each operation to the service and
// reads or writes a client's facts in the client's own object. A member of the service, handed
// out under the service's own lifetime, so that the manager's weak hold ends with the service.
// Main actor only.
class SessionCaptureContext final : public CaptureManagerContext {
 public:
  explicit SessionCaptureContext(HostSessionService& service) : service_(service) {}

  const std::shared_ptr<HostCapturePort>& pinnedCapture() const override;
  const std::shared_ptr<HostCaptureSurfacePort>& surface() const override;
  const std::shared_ptr<FitScreenSession>& fitScreen() const override;
  const std::shared_ptr<FitScreenNoticeService>& fitScreenNotice() const override;
  const std::shared_ptr<HeadlessDisplay>& headlessDisplay() const override;
  const std::shared_ptr<HostDisplayFade>& displayFade() const override;
  const std::shared_ptr<HostCursorService>& cursorService() const override;
  const std::shared_ptr<PermissionServicePort>& permissions() const override;
  const std::shared_ptr<CaptureRegionOverlayService>& overlay() const override;
  const std::shared_ptr<CurtainOverlayService>& curtain() const override;
  const std::shared_ptr<HostLocalInputLock>& localInputLock() const override;
  const std::shared_ptr<HostAudioService>& audio() const override;
  const std::shared_ptr<HostNotificationFocusPark>& notificationFocusPark() const override;
  AddedDisplays& addedDisplays() override;
  ClientSessionHandlersPort& handlers() const override;

  bool isRunning() const override;
  void setStatusDetail(std::string detail) override;
  const std::map<HostClientID, std::shared_ptr<HostClientPipelinePort>>& clients() const override;
  const std::vector<CaptureDisplayDescriptor>& lastBroadcastDisplayList() const override;
  void setLastBroadcastDisplayList(std::vector<CaptureDisplayDescriptor> list) override;
  const std::vector<CaptureDisplayDescriptor>& availableCaptureDisplays() const override;
  const std::string& activeCaptureDisplayName() const override;
  std::optional<DisplayInfo> sharedDisplayInfo() const override;
  int changingAddedDisplays() const override;
  bool addedDisplayChangeRunning() const override;
  bool startOwedDisplay() const override;
  void setStartOwedDisplay(bool owed) override;
  bool isPreparingHeadlessDisplay() const override;
  bool isDisplayAsleep() const override;
  void setDisplayAsleep(bool asleep) override;
  bool canRemoveEveryDisplay() const override;
  void setSpareDisplayRows(std::vector<SpareDisplayRow> rows, bool canRemoveEveryDisplay) override;
  std::optional<double> lastAuthorizedPeerLeftAt() const override;
  std::optional<double> lastAddedDisplaysKeptLine() const override;
  void setLastAddedDisplaysKeptLine(double at) override;
  void replaceDeviceGraceWatch(std::shared_ptr<TaskHandle> watch) override;
  bool publishLinkProbeTargets() override;

  bool hasClientSession(HostClientID client) const override;
  bool isPeerAuthorized(HostClientID client) const override;
  bool isP2PClient(HostClientID client) const override;
  bool isPeerCleared(HostClientID client) const override;
  std::vector<HostClientID> authorizedClients() const override;
  std::optional<std::string> clientPhoneEndpointID(HostClientID client) const override;
  std::optional<std::string> clientDisplayName(HostClientID client) const override;
  std::string holderKey(HostClientID client) const override;
  bool clientAudioOn(HostClientID client) const override;
  bool holdsStreamForFit(HostClientID client) const override;
  void setHoldsStreamForFit(HostClientID client, bool holds) override;
  std::vector<HostClientID> clientsHoldingStreamForFit() const override;
  bool holdsFitRequestForReshape(HostClientID client) const override;
  std::vector<HostClientID> clientsHoldingFitRequestForReshape() const override;
  std::optional<msg::FitScreenRequest> takeFitRequestHeldForReshape(HostClientID client) override;
  std::map<HostClientID, std::uint32_t> clientChosenDisplays() const override;
  void setClientChosenDisplay(HostClientID client, std::optional<std::uint32_t> displayID) override;
  std::optional<std::vector<CaptureDisplayDescriptor>> lastSentDisplayList(HostClientID client) override;
  void setLastSentDisplayList(HostClientID client, std::vector<CaptureDisplayDescriptor> list) override;
  std::shared_ptr<HostClientPipelinePort> pipeline(HostClientID client) override;
  std::shared_ptr<HostClientPipelinePort> pipelineLookup(HostClientID client) const override;
  std::shared_ptr<HostCapturePort> capture(HostClientID client) const override;
  std::optional<DisplayInfo> displayInfo(HostClientID client) const override;
  void setDeskOwner(HostClientID pipelineID, std::optional<HostClientID> owner) override;

  void send(const TavrelMessage& message, HostClientID to) override;
  void broadcast(const TavrelMessage& message) override;
  void broadcastDisplayInfo(const DisplayInfo& info) override;
  void broadcastMacDisplays() override;
  void stopClient(HostClientID client, const std::string& reason) override;
  void dropClient(HostClientID client, const std::string& reason) override;
  void setDisplayInfo(std::optional<DisplayInfo> info) override;
  void setDisplayInfoFor(HostClientID client, std::optional<DisplayInfo> info) override;
  void rebuildPipelineLookups() override;
  void refreshLiveSessions() override;
  void refreshCurtain() override;
  void setCurtain(bool on, std::optional<std::string> holder) override;
  void refreshOverlay() override;
  std::vector<CaptureDisplayDescriptor> refreshAvailableCaptureDisplays() override;
  std::vector<std::uint32_t> onlineDisplayIDs() const override;
  std::set<std::uint32_t> viewedDisplayIDs() const override;
  bool showsOnBuiltInDisplay(std::uint32_t displayID) const override;
  std::optional<DisplayInfo> displayInfoForDisplay(const DisplayRegistry* registry,
                                                   std::uint32_t displayID) const override;
  std::optional<DisplayInfo> choosePinnedCaptureDisplay() override;
  void persistPinnedCaptureDisplay() override;
  void startHostingWhenReady() override;
  void stopHostingForRefusedScreenRecording() override;
  void cancelHeadlessRetry() override;
  void scheduleHeadlessRetry(const std::string& reason) override;
  void enqueueAddedDisplayChange(std::string label, bool holdFrames, std::function<Task<void>()> work) override;

 private:
  HostSessionService& service_;
};

}  // namespace tavrel
