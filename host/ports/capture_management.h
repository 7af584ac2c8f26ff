#pragma once

// The session's capture and display management: what the session core calls of it by name.
// All on the main actor.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "core/models/capture_display_descriptor.h"
#include "core/protocol/desk_wire.h"
#include "core/models/geometry.h"
#include "core/protocol/tavrel_message.h"
#include "host/ports/host_client_id.h"
#include "host/ports/capture_services.h"
#include "host/ports/display_services.h"

namespace tavrel {
class CaptureManagerContext;

// Where an app's front window is: the running apps with a bundle identifier and the display
// holding a process's front window. Main actor.
class FrontWindowLocator {
 public:
  struct RunningApp {
    std::int32_t pid = 0;
    bool isActive = false;
    bool operator==(const RunningApp&) const = default;
  };
  virtual ~FrontWindowLocator() = default;
  // In the platform's order.
  virtual std::vector<RunningApp> runningApplications(const std::string& bundleID) = 0;
  // The display with the largest part of the process's focused (else main) window.
  virtual std::optional<std::uint32_t> frontWindowDisplay(std::int32_t pid) = 0;
};

// Compares a capture's frame with a screenshot of its display. Main actor.
class HostCaptureVerifierPort {
 public:
  struct Comparison {
    bool looksRight = false;
    double streamMeanLuma = 0;
    double screenshotMeanLuma = 0;
    double lumaDifference = 0;
    double chromaDifference = 0;
    bool operator==(const Comparison&) const = default;
  };
  virtual ~HostCaptureVerifierPort() = default;
  // None when either picture could not be reduced.
  virtual Task<std::optional<Comparison>> compare(CapturedFrame frame, std::uint32_t displayID) = 0;
};

class SessionCaptureManagement {
 public:
  struct Retarget {
    std::optional<std::uint32_t> displayID;
    std::string reason;
    bool forceRestart = false;
    bool refitPipelines = false;
    bool inPlace = false;
    bool operator==(const Retarget&) const = default;
  };
  struct AddedDisplayRow {
    std::string id;
    std::string device;
    std::uint16_t number = 0;
    std::string title;
    std::string detail;
    bool operator==(const AddedDisplayRow&) const = default;
  };

  virtual ~SessionCaptureManagement() = default;
  // What the session that owns the captures offers them; told once, right after the session is
  // made, and held weakly: it ends with the session.
  virtual void attach(std::weak_ptr<CaptureManagerContext>) {}

  // --- Captures.
  // The client and desk pipelines whose frames come from `capture`.
  virtual std::vector<std::shared_ptr<HostClientPipelinePort>> pipelinesServedBy(const HostCapturePort& capture) = 0;
  virtual void queueCaptureRetarget(const Retarget& retarget) = 0;
  // True when the client's own capture moved to the display.
  virtual bool handleSelectDisplay(std::uint32_t displayID, HostClientID client) = 0;
  virtual std::vector<std::shared_ptr<HostCaptureSurfacePort>> holdCaptureFrames() = 0;
  virtual bool displayChangeInProgress() = 0;
  virtual Task<void> startCapture(HostClientID client) = 0;
  // The captures of single displays other than the shared one, by display.
  virtual std::map<std::uint32_t, std::shared_ptr<HostCapturePort>> sideCaptures() const { return {}; }
  // A display change holds every capture stopped.
  virtual bool captureSuspendedForDisplayChange() const { return false; }

  // --- Display changes, sleep and wake.
  virtual void ensureHeadlessDisplay(const std::string& reason) = 0;
  // Hosting stops: the running retarget is cancelled and the waiting one dropped.
  virtual void dropCaptureRetargets() {}
  virtual void rememberDisplacedPin() = 0;

  // --- Display lists.
  virtual std::vector<CaptureDisplayDescriptor> currentDisplayList() = 0;
  // The entries offered to the client, or to nobody in particular.
  virtual std::vector<MacDisplayEntry> macDisplays(std::optional<HostClientID> client) = 0;
  virtual std::optional<Size> displayShapes(const std::vector<MacDisplayEntry>& entries) = 0;
  virtual void sendDisplayListIfChanged() = 0;
  virtual AddedDisplayRow addedDisplayRow(const AddedDisplays::Display& display) = 0;
  virtual void updateAddedDisplayWatchers() = 0;
  virtual std::vector<HostClientID> resumeAfterAddedDisplaysSettle() = 0;
  virtual void releaseHeldFitScreenRequest(HostClientID client) = 0;

  // --- What the client sessions hand on as clients come, watch and go. Each does nothing
  // until the capture side serves it.
  // The capture serving the pipeline runs (started for it when it did not).
  virtual Task<CaptureStartResult> ensureCapture(HostClientID /*pipelineID*/) {
    co_return std::unexpected(CaptureFailure{CaptureFailureKind::notRunning, "no capture management"});
  }
  virtual void handlePipelineFailure(HostClientID /*client*/, const std::string& /*reason*/,
                                     const std::optional<CaptureFailure>& /*error*/) {}
  virtual void updateViewerActivity() {}
  // `starting`: a client whose stream is starting counts as a viewer.
  virtual void updateCaptureFrameRates(std::optional<HostClientID> /*starting*/) {}
  // Every capture's cursor decision, the shared capture first.
  virtual void updateCaptureCursors() {}
  virtual void scheduleSurfaceStop(const std::shared_ptr<HostCapturePort>& /*capture*/, const std::string& /*reason*/) {}
  // Fill the Screen as devices come and go. A newer dial of the same phone replaces `older`,
  // the only device connected: its active display lingers for the new connection to adopt.
  virtual void releaseFitScreenForNewerDial(HostClientID /*older*/) {}
  // The client left; `owner`: the active state was its; `onlyThisDevice`: no other device is
  // connected. Parks the display for its return, or ends it (lingering for the same phone).
  virtual void settleFitScreenAfterPeerDrop(HostClientID /*client*/, bool /*owner*/, bool /*onlyThisDevice*/) {}
  // A new viewer that does not wait for a Fill the Screen display of its own: parks or ends a
  // lingering display for it. True when the viewer's stream may start now.
  virtual bool parkLingeringDisplayForViewer(HostClientID /*client*/) { return true; }
  // A desk-scoped request (not input or viewport) for one of the client's desks; checks its own
  // clearance.
  virtual void handleDeskScoped(const TavrelMessage& message, HostClientID client, std::uint16_t desk) = 0;

  // --- Desks. Opening always answers with deskState (a client without a pipeline excepted).
  virtual void openDesk(const DeskOpenRequest& /*request*/, HostClientID /*client*/) {}
  // Closing a desk that is not open does nothing.
  virtual void closeDesk(HostClientID /*owner*/, std::uint16_t /*number*/, const std::string& /*reason*/,
                         bool /*tellOwner*/) {}
  virtual void closeDesks(HostClientID /*owner*/, const std::string& /*reason*/, bool /*tellOwner*/) {}

  // --- Fill the Screen: the client's video held until its display lands, enter and leave.
  virtual void holdStreamForFit(HostClientID /*client*/, const std::string& /*reason*/) {}
  virtual std::uint64_t takeFitStreamHoldToken(HostClientID /*client*/) { return 0; }
  virtual void releaseFitStreamHold(HostClientID /*client*/, const std::string& /*reason*/) {}
  virtual void releaseAllFitStreamHolds(const std::string& /*reason*/) {}
  // `startedAt`: when the request arrived (wall seconds).
  virtual Task<void> enterFitScreen(HostClientID /*client*/, double /*pixelWidth*/, double /*pixelHeight*/,
                                    double /*startedAt*/) {
    co_return;
  }
  virtual Task<void> leaveFitScreen(HostClientID /*client*/, double /*startedAt*/) { co_return; }
  virtual Task<void> leaveFitScreenAfterPeerDrop(HostClientID /*client*/) { co_return; }
  // Parks a lingering display for a viewer once the caller reserved it and held the frames.
  virtual void startParkLingeringDisplay() {}
  virtual void fitScreenDisplaced(HostClientID /*peer*/, const std::string& /*byDevice*/) {}
  virtual void fitScreenEnded(HostClientID /*owner*/, std::optional<std::uint32_t> /*previousPin*/,
                              std::optional<std::string> /*reason*/, std::uint32_t /*endedDisplay*/) {}

  // --- Added displays: the works of the change queue, after the router's checks.
  virtual void refuseAddDisplay(HostClientID /*client*/, const AddDisplayRequest& /*request*/,
                                const std::string& /*reason*/) {}
  // `request` carries the rounded points; the pixel sizes are the router's.
  virtual Task<void> handleAddDisplay(AddDisplayRequest /*request*/, std::uint32_t /*pixelWidth*/,
                                      std::uint32_t /*pixelHeight*/, HostClientID /*client*/) {
    co_return;
  }
  virtual Task<void> handleReshapeDisplay(std::uint16_t /*number*/, VirtualDisplayShape /*shape*/,
                                          HostClientID /*client*/) {
    co_return;
  }
  virtual Task<void> handleRemoveDisplay(std::uint16_t /*number*/, HostClientID /*client*/) { co_return; }
  virtual Task<void> handleArrangeDisplays(std::vector<DisplayPlacement> /*placements*/,
                                           std::uint32_t /*mainDisplayID*/, HostClientID /*client*/) {
    co_return;
  }
  virtual void arrangeDisplaysAtThisMac(const std::vector<DisplayPlacement>& /*placements*/,
                                        std::uint32_t /*mainDisplayID*/) {}
  virtual bool bringAddedDisplayOutOfMirror(std::uint32_t /*displayID*/) { return false; }

  // --- A client leaves; somebody uses the Mac.
  virtual void armDeviceGraceWatch() {}
  // The departed client's own capture stops once nobody else watches it.
  virtual void departedCaptureStop(std::shared_ptr<HostCapturePort> /*capture*/) {}
  virtual void refreshLinkProbes() {}
  virtual void giveDisplaysBackToLocalUser() {}
  virtual bool hasRecentAuthorisedDevice() { return false; }
  virtual void refreshSpareDisplayRows() {}
  virtual void removeAllNowAtMac() {}

  // --- The display of an app's front window, answered once within `timeLimit` seconds.
  virtual void frontWindowDisplay(const std::string& /*bundleID*/, HostClientID /*client*/, double /*timeLimit*/) {}

  // --- What the client requests need besides.
  // Moves the client onto another capture (the pinned one or a display's); nothing when it is
  // already there.
  virtual void moveClient(HostClientID /*client*/, const std::shared_ptr<HostCapturePort>& /*target*/,
                          const std::string& /*reason*/) {}
  virtual void handleDisplayParametersChanged() {}

  // --- The capture state the session reads as it routes, lists and hosts.
  // The display the shared capture is pinned to; none before one is chosen.
  virtual std::optional<std::uint32_t> pinnedCaptureDisplayID() const = 0;
  virtual void setPinnedCaptureDisplayID(std::optional<std::uint32_t> displayID) = 0;
  // The pin set aside while its display is away, for capture to return to when it is back.
  virtual std::optional<std::uint32_t> displacedPinnedDisplayID() const = 0;
  virtual void setDisplacedPinnedDisplayID(std::optional<std::uint32_t> displayID) = 0;
  // A display change held while another one settles. Taking it clears it and answers whether
  // one was held.
  virtual bool isDisplayParametersChangeHeld() const = 0;
  virtual bool takeHeldDisplayParametersChange() = 0;
  // The clients moved onto a capture of a display of their own, by client.
  virtual const std::map<HostClientID, std::shared_ptr<HostCapturePort>>& clientSideCaptures() const = 0;
  // The open desks, by desk pipeline.
  virtual const std::map<HostClientID, HostDesk>& desks() const = 0;
  // Fill the Screen enters started and not answered yet, oldest first.
  virtual const std::vector<HostClientID>& fitEntersInFlight() const = 0;
  virtual void noteFitEnterStarted(HostClientID client) = 0;
  // A new stream-hold token with no timeout of its own: an earlier hold's timeout no longer
  // applies.
  virtual void renewFitStreamHoldToken(HostClientID /*client*/) {}

  // --- A client leaves: what is kept of it, forgotten at the service's steps.
  // Its wait for the added displays to settle and its stream-hold token.
  virtual void forgetFitStreamHold(HostClientID /*client*/) {}
  // Its own display capture, forgotten and answered; none when it watched the shared one.
  virtual std::shared_ptr<HostCapturePort> takeClientSideCapture(HostClientID client) = 0;
  virtual void forgetNoDisplayRetries(HostClientID /*client*/) {}
  virtual void forgetStartOwedToWake(HostClientID /*client*/) {}
};

}  // namespace tavrel
