#pragma once

// What the capture manager reads and asks of the session it works for: the services the session
// owns, the session's observable state it keeps in step, and the per-client facts it holds. The
// session's own fields stay its own: where a fact lives in a client's object or behind one of the
// session's locks, this offers the operation instead of the field. All on the main actor.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/task.h"
#include "core/models/capture_display_descriptor.h"
#include "core/models/display_info.h"
#include "core/protocol/tavrel_message.h"
#include "host/ports/capture_services.h"
#include "host/ports/client_services.h"
#include "host/ports/client_session_handlers_port.h"
#include "host/ports/desktop_services.h"
#include "host/ports/display_services.h"
#include "host/ports/host_client_id.h"
#include "host/ports/media_services.h"
#include "host/ports/presence_services.h"

namespace tavrel {

class DisplayRegistry;

class CaptureManagerContext {
 public:
  // One row of the spare displays the menu lists.
  struct SpareDisplayRow {
    std::uint32_t id = 0;
    std::string name;
    bool operator==(const SpareDisplayRow&) const = default;
  };

  virtual ~CaptureManagerContext() = default;

  // --- The services the session owns.
  virtual const std::shared_ptr<HostCapturePort>& pinnedCapture() const = 0;
  virtual const std::shared_ptr<HostCaptureSurfacePort>& surface() const = 0;
  virtual const std::shared_ptr<FitScreenSession>& fitScreen() const = 0;
  virtual const std::shared_ptr<FitScreenNoticeService>& fitScreenNotice() const = 0;
  virtual const std::shared_ptr<HeadlessDisplay>& headlessDisplay() const = 0;
  virtual const std::shared_ptr<HostDisplayFade>& displayFade() const = 0;
  virtual const std::shared_ptr<HostCursorService>& cursorService() const = 0;
  virtual const std::shared_ptr<PermissionServicePort>& permissions() const = 0;
  virtual const std::shared_ptr<CaptureRegionOverlayService>& overlay() const = 0;
  virtual const std::shared_ptr<CurtainOverlayService>& curtain() const = 0;
  virtual const std::shared_ptr<HostLocalInputLock>& localInputLock() const = 0;
  virtual const std::shared_ptr<HostAudioService>& audio() const = 0;
  virtual const std::shared_ptr<HostNotificationFocusPark>& notificationFocusPark() const = 0;
  // Made on first use.
  virtual AddedDisplays& addedDisplays() = 0;
  virtual ClientSessionHandlersPort& handlers() const = 0;

  // --- The session's state.
  virtual bool isRunning() const = 0;
  virtual void setStatusDetail(std::string detail) = 0;
  // The clients' pipelines, by client.
  virtual const std::map<HostClientID, std::shared_ptr<HostClientPipelinePort>>& clients() const = 0;
  virtual const std::vector<CaptureDisplayDescriptor>& lastBroadcastDisplayList() const = 0;
  virtual void setLastBroadcastDisplayList(std::vector<CaptureDisplayDescriptor> list) = 0;
  virtual const std::vector<CaptureDisplayDescriptor>& availableCaptureDisplays() const = 0;
  virtual const std::string& activeCaptureDisplayName() const = 0;
  // The shared capture's display, as the clients were told it.
  virtual std::optional<DisplayInfo> sharedDisplayInfo() const = 0;
  // Changes of added displays under way, and whether the queue runs one now.
  virtual int changingAddedDisplays() const = 0;
  virtual bool addedDisplayChangeRunning() const = 0;
  // Hosting waits for a display to appear before it starts.
  virtual bool startOwedDisplay() const = 0;
  virtual void setStartOwedDisplay(bool owed) = 0;
  virtual bool isPreparingHeadlessDisplay() const = 0;
  virtual bool isDisplayAsleep() const = 0;
  virtual void setDisplayAsleep(bool asleep) = 0;
  virtual bool canRemoveEveryDisplay() const = 0;
  virtual void setSpareDisplayRows(std::vector<SpareDisplayRow> rows, bool canRemoveEveryDisplay) = 0;
  // When the last authorised client left (wall seconds).
  virtual std::optional<double> lastAuthorizedPeerLeftAt() const = 0;
  // When the added displays were last logged as kept (wall seconds).
  virtual std::optional<double> lastAddedDisplaysKeptLine() const = 0;
  virtual void setLastAddedDisplaysKeptLine(double at) = 0;
  // Cancels the running grace watch, if any, and keeps `watch` instead.
  virtual void replaceDeviceGraceWatch(std::shared_ptr<TaskHandle> watch) = 0;
  // Gathers the clients that probe their link into the probe's list, under its lock. True when
  // some client probes.
  virtual bool publishLinkProbeTargets() = 0;

  // --- What the session keeps of each client.
  virtual bool hasClientSession(HostClientID client) const = 0;
  virtual bool isPeerAuthorized(HostClientID client) const = 0;
  virtual bool isP2PClient(HostClientID client) const = 0;
  virtual bool isPeerCleared(HostClientID client) const = 0;
  virtual std::vector<HostClientID> authorizedClients() const = 0;
  virtual std::optional<std::string> clientPhoneEndpointID(HostClientID client) const = 0;
  virtual std::optional<std::string> clientDisplayName(HostClientID client) const = 0;
  virtual std::string holderKey(HostClientID client) const = 0;
  virtual bool clientAudioOn(HostClientID client) const = 0;
  // The client's video waits for its Fill the Screen display. Holding makes the client's object;
  // releasing leaves a client without one alone.
  virtual bool holdsStreamForFit(HostClientID client) const = 0;
  virtual void setHoldsStreamForFit(HostClientID client, bool holds) = 0;
  virtual std::vector<HostClientID> clientsHoldingStreamForFit() const = 0;
  // A Fill the Screen request held until an added display's reshape lands.
  virtual bool holdsFitRequestForReshape(HostClientID client) const = 0;
  virtual std::vector<HostClientID> clientsHoldingFitRequestForReshape() const = 0;
  // Forgets the held request and answers it; none when the client holds none.
  virtual std::optional<msg::FitScreenRequest> takeFitRequestHeldForReshape(HostClientID client) = 0;
  // The display each client chose, by client. Choosing makes the client's object; clearing
  // leaves a client without one alone.
  virtual std::map<HostClientID, std::uint32_t> clientChosenDisplays() const = 0;
  virtual void setClientChosenDisplay(HostClientID client, std::optional<std::uint32_t> displayID) = 0;
  // The display list the client was sent last (its object made on first need).
  virtual std::optional<std::vector<CaptureDisplayDescriptor>> lastSentDisplayList(HostClientID client) = 0;
  virtual void setLastSentDisplayList(HostClientID client, std::vector<CaptureDisplayDescriptor> list) = 0;
  // The client's pipeline, made on first use; none for a retired identifier.
  virtual std::shared_ptr<HostClientPipelinePort> pipeline(HostClientID client) = 0;
  virtual std::shared_ptr<HostClientPipelinePort> pipelineLookup(HostClientID client) const = 0;
  // The capture serving the client (its own display's, else the shared one).
  virtual std::shared_ptr<HostCapturePort> capture(HostClientID client) const = 0;
  // The client's own display info, else the shared capture's.
  virtual std::optional<DisplayInfo> displayInfo(HostClientID client) const = 0;
  virtual void setDeskOwner(HostClientID pipelineID, std::optional<HostClientID> owner) = 0;

  // --- What the session does.
  virtual void send(const TavrelMessage& message, HostClientID to) = 0;
  virtual void broadcast(const TavrelMessage& message) = 0;
  virtual void broadcastDisplayInfo(const DisplayInfo& info) = 0;
  virtual void broadcastMacDisplays() = 0;
  virtual void stopClient(HostClientID client, const std::string& reason) = 0;
  virtual void dropClient(HostClientID client, const std::string& reason) = 0;
  virtual void setDisplayInfo(std::optional<DisplayInfo> info) = 0;
  virtual void setDisplayInfoFor(HostClientID client, std::optional<DisplayInfo> info) = 0;
  virtual void rebuildPipelineLookups() = 0;
  virtual void refreshLiveSessions() = 0;
  virtual void refreshCurtain() = 0;
  virtual void setCurtain(bool on, std::optional<std::string> holder) = 0;
  virtual void refreshOverlay() = 0;
  virtual std::vector<CaptureDisplayDescriptor> refreshAvailableCaptureDisplays() = 0;
  virtual std::vector<std::uint32_t> onlineDisplayIDs() const = 0;
  virtual std::set<std::uint32_t> viewedDisplayIDs() const = 0;
  virtual bool showsOnBuiltInDisplay(std::uint32_t displayID) const = 0;
  // The description of a display from its screen in `registry`; none when it has no such screen.
  virtual std::optional<DisplayInfo> displayInfoForDisplay(const DisplayRegistry* registry,
                                                           std::uint32_t displayID) const = 0;
  virtual std::optional<DisplayInfo> choosePinnedCaptureDisplay() = 0;
  virtual void persistPinnedCaptureDisplay() = 0;
  virtual void startHostingWhenReady() = 0;
  virtual void stopHostingForRefusedScreenRecording() = 0;
  virtual void cancelHeadlessRetry() = 0;
  virtual void scheduleHeadlessRetry(const std::string& reason) = 0;
  // Queues one change of added displays behind every earlier one; `work` runs on the main actor.
  virtual void enqueueAddedDisplayChange(std::string label, bool holdFrames, std::function<Task<void>()> work) = 0;
};

}  // namespace tavrel
