// The decision step of one Fill the Screen request: hold it while an earlier display change is
// still landing, refuse what cannot be built, answer at once when nothing needs doing or a
// lingering display can be adopted, and otherwise start the enter or the leave, which the
// capture side carries out and answers.
#include <algorithm>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/client_session_handlers.h"
#include "host/session/host_session_service.h"
#include "platform/display/virtual_displays.h"

namespace tavrel {

namespace {

constexpr std::string_view kAlreadyStarting = "This display change is already starting.";
constexpr std::string_view kSomebodyHere = "Someone is using this computer. Tap Fill the Screen to ask for it again.";

}  // namespace

bool ClientSessionHandlers::isFitScreenSizeAllowed(std::uint32_t pixelWidth, std::uint32_t pixelHeight) {
  auto sideFits = [](std::uint32_t side) { return side >= kMinFitScreenSide && side <= kMaxDisplaySide; };
  return sideFits(pixelWidth) && sideFits(pixelHeight) &&
         std::uint64_t{pixelWidth} * pixelHeight <= kMaxDisplayPixels;
}

void ClientSessionHandlers::handleFitScreenRequest(const msg::FitScreenRequest& request, HostClientID client) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  const double startedAt = service.mainActor().clock().wallNow();
  const std::string tag = client.shortID();
  FitScreenSession& fit = *service.fitScreen;
  SessionCaptureManagement& capture = service.captureManagement();
  const std::uint32_t width = request.pixelWidth;
  const std::uint32_t height = request.pixelHeight;

  auto hold = [&](std::string_view line) {
    service.clientSession(client).setFitRequestHeldForReshape(
        HeldFitScreenRequest{request.enabled, width, height, request.userInitiated});
    TavrelLogSink::emit(line, tag, request.enabled, width, height);
  };
  auto answer = [&](bool active, std::string_view reason) {
    service.send(msg::FitScreenState{active, std::string(reason)}, client);
  };
  auto refuseBeforeDisplayWork = [&](std::string_view reason) {
    TavrelLogSink::emit("TavrelMac:client=%@ fitscreen refused before any display work — %@", tag, reason);
    answer(false, reason);
    capture.releaseFitStreamHold(client, "refused before any display work");
  };

  // 1.-2. An earlier change is still landing.
  if (fit.isEntering() && (fit.reshapeOwner() == client || fit.isKeepingDisplayForReturn())) {
    hold("TavrelMac:client=%@ fitScreenRequest held — its own display change is still landing (enabled=%d %ux%u)");
    return;
  }
  if (service.changingAddedDisplays >= 1) {
    hold("TavrelMac:client=%@ fitScreenRequest held — an added display is still settling (enabled=%d %ux%u)");
    return;
  }

  if (request.enabled) {
    // 3.1 Size.
    if (!isFitScreenSizeAllowed(width, height)) {
      TavrelLogSink::emit("TavrelMac:client=%@ fitscreen refused — %ux%u px is outside what it will build", tag, width,
                          height);
      answer(false, "Fill the Screen can’t make this computer " + std::to_string(width) + " × " +
                        std::to_string(height) + " pixels.");
      capture.releaseFitStreamHold(client, "size out of range");
      return;
    }
    // 3.2 Already filled, on the display the shared capture shows.
    if (fit.isActive(client, width, height) && capture.pinnedCaptureDisplayID() == fit.activeDisplayID()) {
      TavrelLogSink::emit("TavrelMac:client=%@ fitscreen already %ux%u on display=%u — nothing to do", tag, width,
                          height, fit.activeDisplayID().value_or(0));
      answer(true, "");
      capture.releaseFitStreamHold(client, "already fitted");
      updateLocalActivityWatch();
      return;
    }
    // 3.3 A lingering display of this device.
    const std::optional<std::string> deviceKey = service.clientPhoneEndpointID(client);
    if (const auto adopted = fit.adoptLingering(client, deviceKey, width, height)) {
      answer(true, "");
      if (capture.pinnedCaptureDisplayID() != adopted) {
        capture.queueCaptureRetarget({.displayID = *adopted, .reason = "focus window adopted"});
      } else {
        capture.releaseFitStreamHold(client, "adopted a lingering display");
      }
      updateLocalActivityWatch();
      return;
    }
    // 3.4 Given back to the person at the Mac: only the user asks again.
    if (service.fitSuspendedByLocalUse.get()) {
      if (!request.userInitiated) {
        TavrelLogSink::emit("TavrelMac:client=%@ fitscreen refused — somebody is using this Mac", tag);
        answer(false, kSomebodyHere);
        capture.releaseFitStreamHold(client, "somebody is using this Mac");
        return;
      }
      TavrelLogSink::emit("TavrelMac:fitscreen local-use suspension cleared — asked for again");
      service.fitSuspendedByLocalUse.set(false);
    }
    // 3.5 Refusals before any display work.
    if (!service.displaySystem().isVirtualDisplayInterfaceAvailable()) {
      refuseBeforeDisplayWork(kCannotReshapeDisplayText);
      return;
    }
    if (fit.isEntering()) {
      refuseBeforeDisplayWork(kAlreadyStarting);
      return;
    }
    // 3.6 Enters in flight: the client's own is still starting, another's is handed off.
    if (const auto& inFlight = capture.fitEntersInFlight(); !inFlight.empty()) {
      if (std::ranges::find(inFlight, client) != inFlight.end()) {
        service.clientSession(client).setFitRequestHeldForReshape(
            HeldFitScreenRequest{request.enabled, width, height, request.userInitiated});
        TavrelLogSink::emit("TavrelMac:client=%@ fitScreenRequest held — its own enter is still starting", tag);
        return;
      }
      TavrelLogSink::emit("TavrelMac:client=%@ fitscreen refused before any display work — %@ (an enter is handed off)",
                          tag, kAlreadyStarting);
      answer(false, kAlreadyStarting);
      capture.releaseFitStreamHold(client, "refused before any display work");
      return;
    }
    // 3.7 Start; the enter answers.
    capture.noteFitEnterStarted(client);
    spawn(service.mainActor(), capture.enterFitScreen(client, width, height, startedAt));
    return;
  }

  // 4. Off.
  capture.releaseFitStreamHold(client, "fit turned off");
  if (fit.reserveParkForReturn(client, false)) {
    service.displayFade->fadeOut("fill the screen leave — parking");
    service.refreshCurtain();
    capture.holdCaptureFrames();
    answer(false, "");
    spawn(service.mainActor(), capture.leaveFitScreen(client, startedAt));
    return;
  }
  if (fit.parkedOwner() == client) {
    answer(false, "");
    return;
  }
  const bool faded = fit.activeOwner() == client;
  if (faded) {
    service.displayFade->fadeOut("fill the screen exit");
    service.refreshCurtain();
  }
  if (fit.exit(client, "client turned it off", false)) return;
  answer(false, "");
  if (faded) service.displayFade->fadeIn();
  if (capture.isDisplayParametersChangeHeld()) {
    TavrelLogSink::emit("TavrelMac:display parameters — re-running the change held during a retarget");
    capture.handleDisplayParametersChanged();
  }
}

}  // namespace tavrel
