// The pipeline's stream messages, the capture geometry taken from the client's capabilities,
// and the forwarding of the client's input to input injection.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/logging/tavrel_log_sink.h"
#include "core/media/viewport_math.h"
#include "core/protocol/tavrel_message.h"
#include "host/capture/host_client_pipeline.h"
#include "host/input/input_injection_service.h"

namespace tavrel {

namespace {

const char* phaseName(PointerPhase phase) {
  switch (phase) {
    case PointerPhase::down:
      return "down";
    case PointerPhase::up:
      return "up";
    case PointerPhase::click:
      return "click";
    case PointerPhase::drag:
      return "drag";
    case PointerPhase::rightClick:
      return "rightClick";
    case PointerPhase::move:
      return "move";
  }
  return "unknown";
}

std::string wholePoints(double value) { return std::to_string(static_cast<std::int64_t>(std::llround(value))); }

}  // namespace

// ------------------------------------------------------------------ message dispatch

void HostClientPipeline::handle(const TavrelMessage& message) {
  if (const auto* ask = message.getIf<msg::RequestKeyframe>()) {
    requestKeyframe(ask->have);
  } else if (const auto* caps = message.getIf<msg::ClientCaps>()) {
    clientCaps = caps->caps;
    applyBackdropFormats(caps->caps.backdropFormats.value_or(BackdropFormats::jpeg));
    setDataSaverMode(caps->caps.dataSaverMode.value_or(DataSaverMode::standard));
    if (caps->caps.viewportMode) {
      setViewportMode(*caps->caps.viewportMode);
    } else {
      applyClientCaps(caps->caps);
    }
  } else if (const auto* update = message.getIf<msg::ViewportUpdate>()) {
    if (viewportMode == ViewportMode::workstation) return;
    // A pan report moves the origin only; its velocity is not used.
    acceptViewportSamples({ViewportSample{{update->originX, update->originY},
                                          {},
                                          {},
                                          ViewportNavigationMode::navigating,
                                          update->phase,
                                          false}});
  } else if (const auto* state = message.getIf<msg::ViewportState>()) {
    if (viewportMode == ViewportMode::workstation) return;
    acceptViewportSamples({ViewportSample{{state->captureOriginX, state->captureOriginY},
                                          {state->captureWidthPoints, state->captureHeightPoints},
                                          {state->visibleWidthPoints, state->visibleHeightPoints},
                                          state->mode,
                                          state->phase,
                                          true}});
  } else if (message.is<msg::StopStream>()) {
    stopStreaming(false);
  } else if (const auto* viewer = message.getIf<msg::ViewerState>()) {
    setViewerActive(viewer->active);
  } else if (const auto* mode = message.getIf<msg::ViewportMode>()) {
    setViewportMode(mode->mode);
  } else if (const auto* report = message.getIf<msg::ReceiverReport>()) {
    applyReceiverReport(report->framesReceived, report->framesLost, report->windowMillis);
  } else if (const auto* saver = message.getIf<msg::SetDataSaver>()) {
    setDataSaverMode(saver->mode);
  } else if (message.is<msg::RequestBackdrop>()) {
    requestBackdrop();
  } else if (const auto* applied = message.getIf<msg::BackdropApplied>()) {
    handleBackdropApplied(applied->generation);
  } else {
    handleInput(message);
  }
}

// ------------------------------------------------------------------ capture geometry

void HostClientPipeline::applyClientCaps(const ClientCapabilities& caps) {
  const std::optional<DisplayInfo> shown = display();
  if (!shown) return;
  const int previousWidth = capturePixelWidth;
  const int previousHeight = capturePixelHeight;
  const Size displaySize{shown->boundsWidth, shown->boundsHeight};
  if (viewportMode == ViewportMode::workstation) {
    visibleSizePoints = displaySize;
    captureSizePoints = displaySize;
    localOffset = {};
    captureOrigin = {};
  } else {
    const double millimetres =
        callbacks_.displayHeightMillimeters ? callbacks_.displayHeightMillimeters(shown->displayID) : 0.0;
    const auto hole = ViewportMath::physicalPhonePeepHole(caps.pointsWidth, caps.pointsHeight, {{0, 0}, displaySize},
                                                          millimetres, 0);
    visibleSizePoints = hole.visible;
    captureSizePoints = hole.capture;
    localOffset = {std::max(0.0, (hole.capture.width - hole.visible.width) / 2),
                   std::max(0.0, (hole.capture.height - hole.visible.height) / 2)};
    captureOrigin = {displaySize.width / 2 - hole.visible.width / 2 - localOffset.x,
                     displaySize.height / 2 - hole.visible.height / 2 - localOffset.y};
  }
  const auto pixels = ViewportMath::capturePixels(captureSizePoints, shown->backingScaleFactor);
  capturePixelWidth = pixels.width;
  capturePixelHeight = pixels.height;
  commitCropGeometry(displaySize.width, displaySize.height);
  if (hasVideoRoute) sendStreamGeometry();
  if (streamingActive()) {
    if (capturePixelWidth == previousWidth && capturePixelHeight == previousHeight) {
      askAndForce();
    } else {
      reconfigure(capturePixelWidth, capturePixelHeight, false, "Encode resize after viewport mode failed", nullptr);
    }
  }
  if (callbacks_.onOverlayRefreshNeeded) callbacks_.onOverlayRefreshNeeded();
  if (callbacks_.setStatusDetail) {
    std::string detail = viewportMode == ViewportMode::workstation ? "workstation full-desk" : "peep-hole";
    detail[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(detail[0])));
    detail += " " + wholePoints(visibleSizePoints.width) + "×" + wholePoints(visibleSizePoints.height) + " pt → " +
              std::to_string(capturePixelWidth) + "×" + std::to_string(capturePixelHeight) + " px";
    callbacks_.setStatusDetail(detail);
  }
}

void HostClientPipeline::sendStreamGeometry() {
  if (!(captureSizePoints.width > 0) || !(visibleSizePoints.width > 0)) return;
  if (!callbacks_.sendControl) return;
  callbacks_.sendControl(msg::StreamGeometry{captureSizePoints.width, captureSizePoints.height,
                                             visibleSizePoints.width, visibleSizePoints.height, capturePixelWidth,
                                             capturePixelHeight});
}

void HostClientPipeline::setViewportMode(ViewportMode mode) {
  if (mode != viewportMode) {
    TavrelLogSink::emit("%@:viewportMode → %@", logPrefix, mode == ViewportMode::workstation ? "workstation" : "peep");
    viewportMode = mode;
    stopPanDisplayLink();
    hasAnimatedOrigin_ = false;
    lastNavigationMode_ = ViewportNavigationMode::settled;
    clearNotebook("viewportMode");
    clearHandoffs();
    clearPanRecrops();
  }
  if (clientCaps) applyClientCaps(*clientCaps);
}

void HostClientPipeline::videoRouteReady() {
  hasVideoRoute = true;
  if (auto shown = display()) {
    didSendDisplayInfo = true;
    if (callbacks_.sendControl) callbacks_.sendControl(msg::DisplayInfo{*shown});
  }
  if (!clientCaps || streamingActive()) return;
  if (viewerActive) {
    startStreaming(true);
    return;
  }
  TavrelLogSink::emit("%@:video route ready — viewer inactive; defer encode until foreground", logPrefix);
  if (callbacks_.onViewerActivityChanged) callbacks_.onViewerActivityChanged();
}

void HostClientPipeline::refitAfterDisplaySwitch() {
  stopPanDisplayLink();
  hasAnimatedOrigin_ = false;
  lastNavigationMode_ = ViewportNavigationMode::settled;
  clearNotebook("displaySwitch");
  invalidateBackdropLedger("displaySwitch");
  clearHandoffs();
  clearPanRecrops();
  if (!clientCaps) {
    if (auto shown = display(); shown && hasVideoRoute) {
      didSendDisplayInfo = true;
      if (callbacks_.sendControl) callbacks_.sendControl(msg::DisplayInfo{*shown});
    }
  } else {
    applyClientCaps(*clientCaps);
  }
  if (streamingActive()) {
    askAndForce();
    TavrelLogSink::emit("%@:refit after display switch encode=%d×%d", logPrefix, capturePixelWidth,
                        capturePixelHeight);
  } else {
    std::lock_guard lock(cropLock_);
    forceNextPeepEncode_ = true;
  }
}

// ------------------------------------------------------------------ input forwarding

std::vector<std::uint32_t> HostClientPipeline::crossableIDs() const {
  std::vector<std::uint32_t> ids;
  if (!callbacks_.getCrossableDisplays) return ids;
  for (const DisplayInfo& info : callbacks_.getCrossableDisplays()) ids.push_back(info.displayID);
  return ids;
}

void HostClientPipeline::setPressOpen(bool open) {
  std::lock_guard lock(pressLock_);
  pressOpen_ = open;
}

bool HostClientPipeline::pressOpen() const {
  std::lock_guard lock(pressLock_);
  return pressOpen_;
}

void HostClientPipeline::handleInput(const TavrelMessage& message) {
  InputInjectionService* input = callbacks_.input.get();
  if (!input) return;
  const HostClientID client = inputID;
  if (const auto* pointer = message.getIf<msg::PointerEvent>()) {
    forwardPointer(pointer->phase, pointer->x, pointer->y, pointer->sequence);
  } else if (const auto* relative = message.getIf<msg::PointerRelative>()) {
    const std::optional<DisplayInfo> shown = display();
    if (!shown) return;
    if (isDesk()) setPressOpen(relative->buttons != 0);
    auto crossable = crossableIDs();
    input->noteRemoteInput();
    const double arrived = input->noteArrival(true, false);
    input->handOffPointer([client, arrived, r = *relative, id = shown->displayID,
                           crossable = std::move(crossable)](InputInjectionService& s) mutable {
      s.injectRelativePointer(client, r.buttons, r.clickCount, r.sequence, id, std::move(crossable), arrived,
                              r.deltaX, r.deltaY, r.pressure);
    });
  } else if (const auto* scroll = message.getIf<msg::ScrollEvent>()) {
    const std::optional<DisplayInfo> shown = display();
    if (!shown) return;
    const bool atCursor = scroll->x < 0 && scroll->y < 0;
    std::vector<std::uint32_t> crossable;
    if (atCursor) crossable = crossableIDs();
    input->noteRemoteInput();
    // Scrolls are not pointer arrivals: their arrival is only the time they came.
    const double arrived = main_.clock().monotonicNow();
    input->dispatch([client, arrived, e = *scroll, id = shown->displayID, atCursor,
                     crossable = std::move(crossable)](InputInjectionService& s) mutable {
      if (atCursor) {
        s.injectScroll(client, id, std::move(crossable), e.phase, e.momentum, e.precise, arrived, e.deltaX, e.deltaY,
                       e.clientMillis);
      } else {
        s.injectScrollAt(client, id, e.phase, e.momentum, e.precise, e.clientMillis, arrived, e.deltaX, e.deltaY, e.x,
                         e.y);
      }
    });
  } else if (const auto* gesture = message.getIf<msg::GestureEvent>()) {
    const std::optional<DisplayInfo> shown = display();
    if (!shown) return;
    auto crossable = crossableIDs();
    if (gesture->kind != GestureKind::magnify) return;
    input->noteRemoteInput();
    input->dispatch([client, g = *gesture, id = shown->displayID,
                     crossable = std::move(crossable)](InputInjectionService& s) mutable {
      s.injectGesture(client, g.phase, id, std::move(crossable), g.magnitude);
    });
  } else if (const auto* media = message.getIf<msg::MediaKeyEvent>()) {
    input->noteRemoteInput();
    input->dispatch([client, m = *media](InputInjectionService& s) {
      s.injectMediaKey(client, m.key, m.isDown, m.modifiers);
    });
  } else if (const auto* key = message.getIf<msg::KeyEvent>()) {
    input->pressKey(key->key, client);
  } else if (const auto* hid = message.getIf<msg::HidKeyEvent>()) {
    // Input injection declares the display wake for keys itself.
    input->pressHIDKey(hid->keyCode, hid->isDown, hid->modifiers, client);
  } else if (const auto* paste = message.getIf<msg::PasteText>()) {
    TavrelLogSink::emit("%@:dictation received .pasteText len=%d", logPrefix,
                        static_cast<std::int64_t>(InputInjectionService::characters(paste->text).size()));
    input->pasteText(paste->text, client);
  } else if (const auto* image = message.getIf<msg::PasteImage>()) {
    TavrelLogSink::emit("%@:paste received .pasteImage bytes=%d", logPrefix,
                        static_cast<std::int64_t>(image->image.size()));
    input->pasteImage(image->image, client);
  } else if (const auto* typed = message.getIf<msg::TypeText>()) {
    TavrelLogSink::emit("%@:typing received .typeText len=%d", logPrefix,
                        static_cast<std::int64_t>(InputInjectionService::characters(typed->text).size()));
    input->typeText(typed->text, client);
  }
}

void HostClientPipeline::forwardPointer(PointerPhase phase, double x, double y, std::uint32_t sequence) {
  InputInjectionService* input = callbacks_.input.get();
  const std::optional<DisplayInfo> shown = display();
  if (!shown) return;
  const HostClientID client = inputID;
  const std::uint32_t displayID = shown->displayID;
  std::weak_ptr<HostClientPipeline> weak = weak_from_this();

  // A negative x with a negative y carries no position: the event acts at the cursor.
  const bool atCursor = x < 0 && y < 0;
  std::optional<bool> press;
  switch (phase) {
    case PointerPhase::up:
      press = false;
      break;
    case PointerPhase::down:
    case PointerPhase::drag:
      press = true;
      break;
    case PointerPhase::click:
    case PointerPhase::rightClick:
      if (!atCursor) press = false;
      break;
    case PointerPhase::move:
      break;
  }

  if (atCursor && (phase == PointerPhase::click || phase == PointerPhase::rightClick)) {
    if (isDesk()) setPressOpen(false);
    auto crossable = crossableIDs();
    input->noteRemoteInput();
    const double arrived = input->noteArrival(false, false);
    auto landed = [weak, phase](Point point) {
      auto self = weak.lock();
      if (!self) return;
      if (phase == PointerPhase::click && self->callbacks_.onPointerClickGlobal) {
        self->callbacks_.onPointerClickGlobal(point);
      }
      TavrelLogSink::emit("%@ %@ at the relative cursor — landed at (%.0f,%.0f)", self->logPrefix, phaseName(phase),
                          point.x, point.y);
    };
    input->handOffPointer([client, displayID, crossable = std::move(crossable), phase, sequence, arrived,
                           landed = std::move(landed)](InputInjectionService& s) mutable {
      s.clickAtCursor(client, displayID, std::move(crossable), phase, sequence, std::move(landed), arrived);
    });
    return;
  }

  if (isDesk() && phase != PointerPhase::move && press) setPressOpen(*press);
  std::vector<std::uint32_t> crossable;
  if (phase == PointerPhase::up || phase == PointerPhase::drag) crossable = crossableIDs();

  std::function<void()> completion;
  if (phase == PointerPhase::up || phase == PointerPhase::click) {
    const Point global = input->globalPoint({x, y}, displayID, crossable);
    completion = [weak, global] {
      auto self = weak.lock();
      if (self && self->callbacks_.onPointerClickGlobal) self->callbacks_.onPointerClickGlobal(global);
    };
  }
  if (isDesk() && phase != PointerPhase::drag && phase != PointerPhase::move) {
    completion = [weak, phase, inner = std::move(completion)] {
      if (inner) inner();
      auto self = weak.lock();
      if (!self) return;
      const auto [cursor, flags] =
          self->callbacks_.cursorState ? self->callbacks_.cursorState() : std::pair<Point, std::uint64_t>{};
      TavrelLogSink::emit("%@ desk press %@ landed at (%.0f,%.0f) flags=0x%llx", self->logPrefix, phaseName(phase),
                          cursor.x, cursor.y, static_cast<unsigned long long>(flags));
    };
  }
  input->noteRemoteInput();
  const double arrived = input->noteArrival(false, phase == PointerPhase::move);
  input->handOffPointer([client, phase, displayID, crossable = std::move(crossable), sequence, arrived, x, y,
                         completion = std::move(completion)](InputInjectionService& s) mutable {
    s.injectPointer(client, phase, displayID, std::move(crossable), sequence, std::move(completion), arrived, x, y);
  });
}

void HostClientPipeline::releaseOpenPress() {
  bool wasOpen = false;
  {
    std::lock_guard lock(pressLock_);
    wasOpen = std::exchange(pressOpen_, false);
  }
  if (!wasOpen || !isDesk()) return;
  TavrelLogSink::emit("%@ released the press it left open", logPrefix);
  if (!callbacks_.input) return;
  callbacks_.input->dispatch([client = inputID](InputInjectionService& s) { s.releaseOpenPress(client); });
}

}  // namespace tavrel
