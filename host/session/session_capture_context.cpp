// The session service's side of what its capture manager asks of it.

#include "host/session/session_capture_context.h"

#include <utility>

#include "host/session/host_session_service.h"

namespace tavrel {

// ------------------------------------------------------------------ owned services

const std::shared_ptr<HostCapturePort>& SessionCaptureContext::pinnedCapture() const { return service_.pinnedCapture; }
const std::shared_ptr<HostCaptureSurfacePort>& SessionCaptureContext::surface() const { return service_.surface; }
const std::shared_ptr<FitScreenSession>& SessionCaptureContext::fitScreen() const { return service_.fitScreen; }
const std::shared_ptr<FitScreenNoticeService>& SessionCaptureContext::fitScreenNotice() const {
  return service_.fitScreenNotice;
}
const std::shared_ptr<HeadlessDisplay>& SessionCaptureContext::headlessDisplay() const {
  return service_.headlessDisplay;
}
const std::shared_ptr<HostDisplayFade>& SessionCaptureContext::displayFade() const { return service_.displayFade; }
const std::shared_ptr<HostCursorService>& SessionCaptureContext::cursorService() const {
  return service_.cursorService;
}
const std::shared_ptr<PermissionServicePort>& SessionCaptureContext::permissions() const {
  return service_.permissions;
}
const std::shared_ptr<CaptureRegionOverlayService>& SessionCaptureContext::overlay() const { return service_.overlay; }
const std::shared_ptr<CurtainOverlayService>& SessionCaptureContext::curtain() const { return service_.curtain; }
const std::shared_ptr<HostLocalInputLock>& SessionCaptureContext::localInputLock() const {
  return service_.localInputLock;
}
const std::shared_ptr<HostAudioService>& SessionCaptureContext::audio() const { return service_.audio; }
const std::shared_ptr<HostNotificationFocusPark>& SessionCaptureContext::notificationFocusPark() const {
  return service_.notificationFocusPark;
}
AddedDisplays& SessionCaptureContext::addedDisplays() { return service_.addedDisplays(); }
ClientSessionHandlersPort& SessionCaptureContext::handlers() const { return service_.handlers(); }

// ------------------------------------------------------------------ the session's state

bool SessionCaptureContext::isRunning() const { return service_.isRunning.get(); }
void SessionCaptureContext::setStatusDetail(std::string detail) { service_.statusDetail.set(std::move(detail)); }
const std::map<HostClientID, std::shared_ptr<HostClientPipelinePort>>& SessionCaptureContext::clients() const {
  return service_.clients.get();
}
const std::vector<CaptureDisplayDescriptor>& SessionCaptureContext::lastBroadcastDisplayList() const {
  return service_.lastBroadcastDisplayList.get();
}
void SessionCaptureContext::setLastBroadcastDisplayList(std::vector<CaptureDisplayDescriptor> list) {
  service_.lastBroadcastDisplayList.set(std::move(list));
}
const std::vector<CaptureDisplayDescriptor>& SessionCaptureContext::availableCaptureDisplays() const {
  return service_.availableCaptureDisplays.get();
}
const std::string& SessionCaptureContext::activeCaptureDisplayName() const {
  return service_.activeCaptureDisplayName.get();
}
std::optional<DisplayInfo> SessionCaptureContext::sharedDisplayInfo() const { return service_.displayInfo().get(); }
int SessionCaptureContext::changingAddedDisplays() const { return service_.changingAddedDisplays; }
bool SessionCaptureContext::addedDisplayChangeRunning() const { return service_.addedDisplayChangeRunning; }
bool SessionCaptureContext::startOwedDisplay() const { return service_.startOwedDisplay.get(); }
void SessionCaptureContext::setStartOwedDisplay(bool owed) { service_.startOwedDisplay.set(owed); }
bool SessionCaptureContext::isPreparingHeadlessDisplay() const { return service_.isPreparingHeadlessDisplay.get(); }
bool SessionCaptureContext::isDisplayAsleep() const { return service_.isDisplayAsleep.get(); }
void SessionCaptureContext::setDisplayAsleep(bool asleep) { service_.isDisplayAsleep.set(asleep); }
bool SessionCaptureContext::canRemoveEveryDisplay() const { return service_.canRemoveEveryDisplay.get(); }
void SessionCaptureContext::setSpareDisplayRows(std::vector<SpareDisplayRow> rows, bool canRemoveEveryDisplay) {
  service_.spareDisplayRows.set(std::move(rows));
  service_.canRemoveEveryDisplay.set(canRemoveEveryDisplay);
}
std::optional<double> SessionCaptureContext::lastAuthorizedPeerLeftAt() const {
  return service_.lastAuthorizedPeerLeftAt;
}
std::optional<double> SessionCaptureContext::lastAddedDisplaysKeptLine() const {
  return service_.lastAddedDisplaysKeptLine;
}
void SessionCaptureContext::setLastAddedDisplaysKeptLine(double at) { service_.lastAddedDisplaysKeptLine = at; }

void SessionCaptureContext::replaceDeviceGraceWatch(std::shared_ptr<TaskHandle> watch) {
  if (service_.deviceGraceWatch) service_.deviceGraceWatch->cancel();
  service_.deviceGraceWatch = std::move(watch);
}

bool SessionCaptureContext::publishLinkProbeTargets() { return service_.publishLinkProbeTargets(); }

// ------------------------------------------------------------------ per client

bool SessionCaptureContext::hasClientSession(HostClientID client) const {
  return service_.findClientSession(client) != nullptr;
}
bool SessionCaptureContext::isPeerAuthorized(HostClientID client) const { return service_.isPeerAuthorized(client); }
bool SessionCaptureContext::isP2PClient(HostClientID client) const { return service_.isP2PClient(client); }
bool SessionCaptureContext::isPeerCleared(HostClientID client) const { return service_.isPeerCleared(client); }
std::vector<HostClientID> SessionCaptureContext::authorizedClients() const { return service_.authorizedClients(); }
std::optional<std::string> SessionCaptureContext::clientPhoneEndpointID(HostClientID client) const {
  return service_.clientPhoneEndpointID(client);
}
std::optional<std::string> SessionCaptureContext::clientDisplayName(HostClientID client) const {
  return service_.clientDisplayName(client);
}
std::string SessionCaptureContext::holderKey(HostClientID client) const { return service_.holderKey(client); }

bool SessionCaptureContext::clientAudioOn(HostClientID client) const {
  const ClientSession* const session = service_.findClientSession(client);
  return session && session->audioOn();
}

bool SessionCaptureContext::holdsStreamForFit(HostClientID client) const {
  const ClientSession* const session = service_.findClientSession(client);
  return session && session->holdsStreamForFit();
}

void SessionCaptureContext::setHoldsStreamForFit(HostClientID client, bool holds) {
  if (holds) {
    service_.clientSession(client).setHoldsStreamForFit(true);
  } else if (ClientSession* const session = service_.findClientSession(client)) {
    session->setHoldsStreamForFit(false);
  }
}

std::vector<HostClientID> SessionCaptureContext::clientsHoldingStreamForFit() const {
  return service_.clientIDsWhere([](const ClientSession& session) { return session.holdsStreamForFit(); });
}

bool SessionCaptureContext::holdsFitRequestForReshape(HostClientID client) const {
  const ClientSession* const session = service_.findClientSession(client);
  return session && session->fitRequestHeldForReshape();
}

std::vector<HostClientID> SessionCaptureContext::clientsHoldingFitRequestForReshape() const {
  return service_.clientIDsWhere(
      [](const ClientSession& session) { return session.fitRequestHeldForReshape().has_value(); });
}

std::optional<msg::FitScreenRequest> SessionCaptureContext::takeFitRequestHeldForReshape(HostClientID client) {
  ClientSession* const session = service_.findClientSession(client);
  if (!session || !session->fitRequestHeldForReshape()) return std::nullopt;
  const HeldFitScreenRequest held = *session->fitRequestHeldForReshape();
  session->setFitRequestHeldForReshape(std::nullopt);
  return msg::FitScreenRequest{held.enabled, held.pixelWidth, held.pixelHeight, held.userInitiated};
}

std::map<HostClientID, std::uint32_t> SessionCaptureContext::clientChosenDisplays() const {
  std::map<HostClientID, std::uint32_t> chosen;
  for (const auto& [client, session] : service_.clientSessions()) {
    if (const auto displayID = session->chosenDisplay()) chosen.emplace(client, *displayID);
  }
  return chosen;
}

void SessionCaptureContext::setClientChosenDisplay(HostClientID client, std::optional<std::uint32_t> displayID) {
  if (displayID) {
    service_.clientSession(client).setChosenDisplay(displayID);
  } else if (ClientSession* const session = service_.findClientSession(client)) {
    session->setChosenDisplay(std::nullopt);
  }
}

std::optional<std::vector<CaptureDisplayDescriptor>> SessionCaptureContext::lastSentDisplayList(HostClientID client) {
  return service_.clientSession(client).lastSentDisplayList();
}
void SessionCaptureContext::setLastSentDisplayList(HostClientID client, std::vector<CaptureDisplayDescriptor> list) {
  service_.clientSession(client).setLastSentDisplayList(std::move(list));
}

std::shared_ptr<HostClientPipelinePort> SessionCaptureContext::pipeline(HostClientID client) {
  return service_.pipeline(client);
}
std::shared_ptr<HostClientPipelinePort> SessionCaptureContext::pipelineLookup(HostClientID client) const {
  return service_.pipelineLookup(client);
}
std::shared_ptr<HostCapturePort> SessionCaptureContext::capture(HostClientID client) const {
  return service_.capture(client);
}
std::optional<DisplayInfo> SessionCaptureContext::displayInfo(HostClientID client) const {
  return service_.displayInfo(client);
}
void SessionCaptureContext::setDeskOwner(HostClientID pipelineID, std::optional<HostClientID> owner) {
  service_.setDeskOwner(pipelineID, owner);
}

// ------------------------------------------------------------------ what the session does

void SessionCaptureContext::send(const TavrelMessage& message, HostClientID to) { service_.send(message, to); }
void SessionCaptureContext::broadcast(const TavrelMessage& message) { service_.broadcast(message); }
void SessionCaptureContext::broadcastDisplayInfo(const DisplayInfo& info) { service_.broadcastDisplayInfo(info); }
void SessionCaptureContext::broadcastMacDisplays() { service_.broadcastMacDisplays(); }
void SessionCaptureContext::stopClient(HostClientID client, const std::string& reason) {
  service_.stopClient(client, reason);
}
void SessionCaptureContext::dropClient(HostClientID client, const std::string& reason) {
  service_.dropClient(client, reason);
}
void SessionCaptureContext::setDisplayInfo(std::optional<DisplayInfo> info) { service_.setDisplayInfo(std::move(info)); }
void SessionCaptureContext::setDisplayInfoFor(HostClientID client, std::optional<DisplayInfo> info) {
  service_.setDisplayInfoFor(client, std::move(info));
}
void SessionCaptureContext::rebuildPipelineLookups() { service_.rebuildPipelineLookups(); }
void SessionCaptureContext::refreshLiveSessions() { service_.refreshLiveSessions(); }
void SessionCaptureContext::refreshCurtain() { service_.refreshCurtain(); }
void SessionCaptureContext::setCurtain(bool on, std::optional<std::string> holder) {
  service_.setCurtain(on, std::move(holder));
}
void SessionCaptureContext::refreshOverlay() { service_.refreshOverlay(); }
std::vector<CaptureDisplayDescriptor> SessionCaptureContext::refreshAvailableCaptureDisplays() {
  return service_.refreshAvailableCaptureDisplays();
}
std::vector<std::uint32_t> SessionCaptureContext::onlineDisplayIDs() const { return service_.onlineDisplayIDs(); }
std::set<std::uint32_t> SessionCaptureContext::viewedDisplayIDs() const { return service_.viewedDisplayIDs(); }
bool SessionCaptureContext::showsOnBuiltInDisplay(std::uint32_t displayID) const {
  return service_.showsOnBuiltInDisplay(displayID);
}
std::optional<DisplayInfo> SessionCaptureContext::displayInfoForDisplay(const DisplayRegistry* registry,
                                                                        std::uint32_t displayID) const {
  return service_.displayInfoForDisplay(registry, displayID);
}
std::optional<DisplayInfo> SessionCaptureContext::choosePinnedCaptureDisplay() {
  return service_.choosePinnedCaptureDisplay();
}
void SessionCaptureContext::persistPinnedCaptureDisplay() { service_.persistPinnedCaptureDisplay(); }
void SessionCaptureContext::startHostingWhenReady() { service_.startHostingWhenReady(); }
void SessionCaptureContext::stopHostingForRefusedScreenRecording() {
  service_.stopHostingForRefusedScreenRecording();
}
void SessionCaptureContext::cancelHeadlessRetry() { service_.cancelHeadlessRetry(); }
void SessionCaptureContext::scheduleHeadlessRetry(const std::string& reason) {
  service_.scheduleHeadlessRetry(reason);
}
void SessionCaptureContext::enqueueAddedDisplayChange(std::string label, bool holdFrames,
                                                      std::function<Task<void>()> work) {
  service_.enqueueAddedDisplayChange(std::move(label), holdFrames, std::move(work));
}

}  // namespace tavrel
