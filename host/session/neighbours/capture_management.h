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
};

}  // namespace tavrel::neighbour
