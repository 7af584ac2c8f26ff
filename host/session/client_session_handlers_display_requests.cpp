// Display and desk requests from a client: the checks before any display work, then the change
// queued on the added-display chain, where the capture side carries it out one at a time.
#include <algorithm>
#include <array>
#include <cmath>

#include "base/check.h"
#include "base/printf_format.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/client_session_handlers.h"
#include "host/session/host_session_service.h"

namespace tavrel {

namespace {

bool fitsLimits(std::uint32_t pixelWidth, std::uint32_t pixelHeight) {
  return pixelWidth <= ClientSessionHandlers::kMaxDisplaySide &&
         pixelHeight <= ClientSessionHandlers::kMaxDisplaySide &&
         std::uint64_t{pixelWidth} * pixelHeight <= ClientSessionHandlers::kMaxDisplayPixels;
}

// Even and at least 2; anything past the limits stays past them.
std::uint32_t evenPixels(double pixels) {
  const double even = std::max(2.0, 2.0 * std::round(pixels / 2.0));
  return static_cast<std::uint32_t>(std::min(even, 2.0 * ClientSessionHandlers::kMaxDisplaySide));
}

Task<void> nothingToDo() { co_return; }

std::string placeText(const std::optional<AddDisplayRequest::Place>& place) {
  if (!place) return "-";
  const std::array<FormatArg, 2> args{place->x, place->y};
  return renderPrintf("(%.0f,%.0f)", args);
}

}  // namespace

std::optional<VirtualDisplayShape> ClientSessionHandlers::addedDisplayShape(double pointsWidth, double pointsHeight,
                                                                                 int scale) {
  if (scale < 1 || scale > 3) return std::nullopt;
  if (!std::isfinite(pointsWidth) || !std::isfinite(pointsHeight)) return std::nullopt;
  if (pointsWidth < 1 || pointsHeight < 1) return std::nullopt;
  const Size points{std::round(pointsWidth), std::round(pointsHeight)};
  const std::uint32_t pixelWidth = evenPixels(scale * points.width);
  const std::uint32_t pixelHeight = evenPixels(scale * points.height);
  // A lower bound alone let 1,000,000 pt at scale 3 through to the display service.
  if (!fitsLimits(pixelWidth, pixelHeight)) return std::nullopt;
  return VirtualDisplayShape{points, pixelWidth, pixelHeight};
}

std::optional<VirtualDisplayShape> ClientSessionHandlers::reshapedDisplayShape(double pointsWidth,
                                                                                    double pointsHeight) {
  if (!std::isfinite(pointsWidth) || !std::isfinite(pointsHeight)) return std::nullopt;
  if (pointsWidth < 1 || pointsHeight < 1) return std::nullopt;
  const Size points{std::round(pointsWidth), std::round(pointsHeight)};
  const std::uint32_t pixelWidth = evenPixels(2 * points.width);
  const std::uint32_t pixelHeight = evenPixels(2 * points.height);
  if (!fitsLimits(pixelWidth, pixelHeight)) return std::nullopt;
  return VirtualDisplayShape{points, pixelWidth, pixelHeight};
}

void ClientSessionHandlers::handleDisplayRequest(const TavrelMessage& message, HostClientID client) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  const std::string tag = client.shortID();
  const auto* add = message.getIf<msg::AddDisplay>();
  auto refuseAdd = [&](std::string_view reason) {
    service.captureManagement().refuseAddDisplay(client, add->request, std::string(reason));
  };

  const auto phone = service.clientPhoneEndpointID(client);
  if (!phone || phone->empty()) {
    TavrelLogSink::emit("TavrelMac:client=%@ %@ ignored — no device identity", tag,
                        HostSessionService::messageKindName(message));
    if (add) refuseAdd(kUnknownDevice);
    return;
  }
  const std::weak_ptr<HostSessionService> weak = s;

  if (add) {
    const AddDisplayRequest& request = add->request;
    const auto shape = addedDisplayShape(request.pointsWidth, request.pointsHeight, request.scale);
    if (!shape) {
      refuseAdd(kDisplaySizeRefused);
      return;
    }
    const std::array<FormatArg, 4> sizes{shape->points.width, shape->points.height,
                                         static_cast<double>(shape->pixelWidth),
                                         static_cast<double>(shape->pixelHeight)};
    TavrelLogSink::emit("TavrelMac:client=%@ addDisplay request=%u number=%u %@ useAsDisplay=%d place=%@", tag,
                        request.requestID, request.number, renderPrintf("%.0f×%.0f pt / %.0f×%.0f px", sizes),
                        request.useAsDisplay, placeText(request.place));
    // The work takes the rounded points in the request; it finds the device and its name itself.
    AddDisplayRequest rounded = request;
    rounded.pointsWidth = shape->points.width;
    rounded.pointsHeight = shape->points.height;
    const std::uint32_t pixelWidth = shape->pixelWidth;
    const std::uint32_t pixelHeight = shape->pixelHeight;
    service.enqueueAddedDisplayChange(
        "add for " + tag, true, [weak, rounded, pixelWidth, pixelHeight, client]() -> Task<void> {
          auto self = weak.lock();
          if (!self) return nothingToDo();
          return self->captureManagement().handleAddDisplay(rounded, pixelWidth, pixelHeight, client);
        });
    return;
  }
  if (const auto* remove = message.getIf<msg::RemoveDisplay>()) {
    const std::uint16_t number = remove->number;
    service.enqueueAddedDisplayChange("remove for " + tag, false, [weak, number, client]() -> Task<void> {
      auto self = weak.lock();
      if (!self) return nothingToDo();
      return self->captureManagement().handleRemoveDisplay(number, client);
    });
    return;
  }
  if (const auto* reshape = message.getIf<msg::ReshapeDisplay>()) {
    const auto shape = reshapedDisplayShape(reshape->pointsWidth, reshape->pointsHeight);
    if (!shape) return;
    const std::uint16_t number = reshape->number;
    const VirtualDisplayShape reshaped = *shape;
    service.enqueueAddedDisplayChange("reshape for " + tag, false, [weak, number, reshaped, client]() -> Task<void> {
      auto self = weak.lock();
      if (!self) return nothingToDo();
      return self->captureManagement().handleReshapeDisplay(number, reshaped, client);
    });
    return;
  }
  if (const auto* arrange = message.getIf<msg::ArrangeDisplays>()) {
    auto placements = arrange->placements;
    const std::uint32_t mainDisplay = arrange->mainDisplayID;
    service.enqueueAddedDisplayChange(
        "arrange for " + tag, false, [weak, placements, mainDisplay, client]() -> Task<void> {
          auto self = weak.lock();
          if (!self) return nothingToDo();
          return self->captureManagement().handleArrangeDisplays(placements, mainDisplay, client);
        });
  }
}

void ClientSessionHandlers::handleDeskRequest(const TavrelMessage& message, HostClientID client) {
  auto s = session();
  if (!s) return;
  requireOn(s->mainActor());
  if (const auto* open = message.getIf<msg::OpenDesk>()) {
    s->captureManagement().openDesk(open->request, client);
    return;
  }
  // A desk that is not open is ignored there; the client is not answered.
  if (const auto* close = message.getIf<msg::CloseDesk>()) {
    s->captureManagement().closeDesk(client, close->desk, "its window closed", false);
  }
}

bool ClientSessionHandlers::isUsedAsDisplay(HostClientID client) {
  auto s = session();
  if (!s) return false;
  const auto phone = s->clientPhoneEndpointID(client);
  if (!phone || phone->empty()) return false;
  for (const auto& [key, display] : s->addedDisplays().displays) {
    if (key.device == *phone && display.useAsDisplay) return true;
  }
  return false;
}

void ClientSessionHandlers::moveClient(HostClientID client, std::shared_ptr<HostCapturePort> target,
                                const std::string& reason) {
  if (auto s = session()) s->captureManagement().moveClient(client, target, reason);
}

}  // namespace tavrel
