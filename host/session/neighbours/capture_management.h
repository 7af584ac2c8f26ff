#pragma once

// The session's capture and display management: what the session core calls of it by name.
// All on the main actor.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "core/models/capture_display_descriptor.h"
#include "core/protocol/desk_wire.h"
#include "core/models/geometry.h"
#include "core/protocol/tavrel_message.h"
#include "host/session/host_client_id.h"
#include "host/session/neighbours/capture_services.h"
#include "host/session/neighbours/display_services.h"

namespace tavrel {
class HostSessionService;
}

namespace tavrel::neighbour {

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
  // The session service that owns the captures; told once, right after it is made.
  virtual void attach(std::weak_ptr<HostSessionService>) {}

  // --- Captures.
  // The client and desk pipelines whose frames come from `capture`.
  virtual std::vector<std::shared_ptr<HostClientPipeline>> pipelinesServedBy(const HostCapture& capture) = 0;
  virtual void queueCaptureRetarget(const Retarget& retarget) = 0;
  // True when the client's own capture moved to the display.
  virtual bool handleSelectDisplay(std::uint32_t displayID, HostClientID client) = 0;
  virtual std::vector<std::shared_ptr<HostCaptureSurface>> holdCaptureFrames() = 0;
  virtual bool displayChangeInProgress() = 0;
  virtual Task<void> startCapture(HostClientID client) = 0;

  // --- Display changes, sleep and wake.
  virtual void ensureHeadlessDisplay(const std::string& reason) = 0;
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
  virtual void scheduleSurfaceStop(const std::shared_ptr<HostCapture>& /*capture*/, const std::string& /*reason*/) {}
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
};

}  // namespace tavrel::neighbour
