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
  // A desk-scoped request (not input or viewport) for one of the client's desks; checks its own
  // clearance.
  virtual void handleDeskScoped(const TavrelMessage& message, HostClientID client, std::uint16_t desk) = 0;

  // --- What the client requests hand on (display and desk requests, Fill the Screen, the
  // give-back). Each does nothing until the capture side serves it.
  // Moves the client onto another capture (the pinned one or a display's); nothing when it is
  // already there.
  virtual void moveClient(HostClientID /*client*/, const std::shared_ptr<HostCapture>& /*target*/,
                          const std::string& /*reason*/) {}
  // The work of one queued added-display change each.
  struct AddDisplayChange {
    std::string device;      // the device key
    std::string deviceName;  // the device's display name
    AddDisplayRequest request;
    VirtualDisplayShape shape;  // rounded points and even pixels
    bool operator==(const AddDisplayChange&) const = default;
  };
  struct ReshapeDisplayChange {
    std::uint16_t number = 0;
    std::string device;
    VirtualDisplayShape shape;
    bool operator==(const ReshapeDisplayChange&) const = default;
  };
  virtual Task<void> handleAddDisplay(AddDisplayChange /*change*/, HostClientID /*client*/) { co_return; }
  virtual Task<void> handleRemoveDisplay(std::uint16_t /*number*/, std::string /*deviceName*/, HostClientID /*client*/) {
    co_return;
  }
  virtual Task<void> handleReshapeDisplay(ReshapeDisplayChange /*change*/, HostClientID /*client*/) { co_return; }
  virtual Task<void> handleArrangeDisplays(std::vector<DisplayPlacement> /*placements*/, std::uint32_t /*mainDisplayID*/,
                                           std::string /*deviceName*/) {
    co_return;
  }
  virtual void openDesk(const DeskOpenRequest& /*request*/, HostClientID /*client*/) {}
  // Closes one desk, by its pipeline's identifier.
  virtual void closeDesk(HostClientID /*deskPipelineID*/, const std::string& /*reason*/) {}
  // Lets a stream held for Fill the Screen start.
  virtual void releaseFitStreamHold(HostClientID /*client*/, const std::string& /*reason*/) {}
  // The enter and the leave of Fill the Screen; `startedAt` is the request's wall time.
  virtual Task<void> enterFitScreen(HostClientID /*client*/, std::uint32_t /*pixelWidth*/,
                                    std::uint32_t /*pixelHeight*/, double /*startedAt*/) {
    co_return;
  }
  virtual Task<void> leaveFitScreen(HostClientID /*client*/, double /*startedAt*/) { co_return; }
  virtual void handleDisplayParametersChanged() {}
  // Every capture's cursor decision, the shared capture first.
  virtual void updateCaptureCursors() {}
  // Keeps or removes the added displays for the person at the Mac.
  virtual void giveDisplaysBackToLocalUser() {}
  // An authorised device is connected or left only moments ago.
  virtual bool hasRecentAuthorisedDevice() { return false; }
  // Waits up to `wait` seconds for the app's front window and answers frontWindowDisplay.
  virtual Task<void> frontWindowDisplay(std::string /*bundleID*/, HostClientID /*client*/, double /*wait*/) {
    co_return;
  }
};

}  // namespace tavrel::neighbour
