// The displays as the session service sees them: the capturable displays and the Mac Screen
// choices, the online displays, the chain every change of added displays runs through, the
// capture-region outlines and a display chosen by a client or the Mac's user.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/host_session_service.h"
#include "host/session/session_setting_keys.h"
#include "platform/display/display_registry.h"
#include "platform/storage/user_defaults.h"

namespace tavrel {

namespace {

std::string askerLabel(std::optional<HostClientID> from) {
  return from ? from->shortID() : "mac";
}

// One step of the added-display change chain. Holds the session weakly; `done` settles when
// the step has ended, whatever way it ended, so the next step never waits for ever.
Task<void> runAddedDisplayStep(std::weak_ptr<HostSessionService> weak, std::optional<FirstAnswer<bool>> previous,
                               FirstAnswer<bool> done, std::string label, bool holdFrames,
                               std::function<Task<void>()> work) {
  if (previous) {
    const bool ignored = co_await *previous;
    (void)ignored;
  }
  for (int waits = 0;; ++waits) {
    auto self = weak.lock();
    if (!self) {
      done.settle(true);
      co_return;
    }
    if (!self->captureManagement().displayChangeInProgress()) break;
    if (waits == HostSessionService::kAddedDisplayWaitSteps) {
      TavrelLogSink::emit("TavrelMac:added displays — %@ waited 20 s for another display change; going ahead", label);
      break;
    }
    self.reset();
    const bool slept = co_await sleep(HostSessionService::kAddedDisplayWaitStep);
    (void)slept;
  }
  std::vector<std::shared_ptr<HostCaptureSurfacePort>> held;
  {
    auto self = weak.lock();
    if (!self) {
      done.settle(true);
      co_return;
    }
    self->addedDisplayChangeRunning = true;
    if (holdFrames) held = self->captureManagement().holdCaptureFrames();
  }
  Task<void> change = work();
  co_await std::move(change);
  for (auto& surface : held) surface->releaseFrameHold();
  if (auto self = weak.lock()) {
    self->addedDisplayChangeRunning = false;
    self->addedDisplaySettled(label);
  }
  done.settle(true);
}

}  // namespace

// ------------------------------------------------------------------ capturable displays

std::vector<CaptureDisplayDescriptor> HostSessionService::refreshAvailableCaptureDisplays() {
  requireOn(*mainActor_);
  auto list = capture_->currentDisplayList();
  std::string active;
  auto it = std::find_if(list.begin(), list.end(), [](const auto& d) { return d.isActive; });
  if (it != list.end()) {
    active = it->name;
  } else if (!list.empty()) {
    active = list.front().name;
  }
  availableCaptureDisplays.set(list);
  activeCaptureDisplayName.set(active);
  return list;
}

std::vector<CaptureDisplayDescriptor> HostSessionService::captureDisplayChoices() const {
  const auto liveAdded = pool_->liveAddedDisplayIDs();
  std::vector<CaptureDisplayDescriptor> out;
  for (const auto& d : availableCaptureDisplays.get()) {
    if (liveAdded.contains(d.displayID) && !d.isActive) continue;
    out.push_back(d);
  }
  return out;
}

std::vector<std::uint32_t> HostSessionService::onlineDisplayIDs() const {
  if (!displayRegistry_) return {};
  std::vector<std::uint32_t> out;
  for (const auto& record : displayRegistry_->displays()) {
    if (record.mirrors != kNoDisplay) continue;
    out.push_back(record.id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool HostSessionService::showsOnBuiltInDisplay(std::uint32_t displayID) const {
  if (!displayRegistry_) return false;
  const auto records = displayRegistry_->displays();
  auto record = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == displayID; });
  if (record != records.end() && record->builtIn) return true;
  if (!pool_->memberDisplayIDs().contains(displayID)) return false;
  return std::any_of(records.begin(), records.end(),
                     [&](const auto& r) { return r.mirrors == displayID && r.builtIn; });
}

// ------------------------------------------------------------------ the added-display change chain

void HostSessionService::enqueueAddedDisplayChange(std::string label, bool holdFrames,
                                                   std::function<Task<void>()> work) {
  requireOn(*mainActor_);
  ++changingAddedDisplays;
  auto previous = std::exchange(addedDisplayChainTail_, FirstAnswer<bool>(false));
  auto handle = runAddedDisplayStep(weak_from_this(), std::move(previous), *addedDisplayChainTail_, std::move(label),
                                    holdFrames, std::move(work))
                    .start(*mainActor_);
  addedDisplayChain = std::make_shared<TaskHandle>(handle);
}

void HostSessionService::addedDisplaySettled(const std::string& label) {
  requireOn(*mainActor_);
  changingAddedDisplays = std::max(changingAddedDisplays - 1, 0);
  TavrelLogSink::emit("TavrelMac:added displays — %@ settled (%d still changing)", label,
                      static_cast<std::int64_t>(changingAddedDisplays));
  if (changingAddedDisplays != 0) return;
  if (capture_->takeHeldDisplayParametersChange()) {
    TavrelLogSink::emit("TavrelMac:display parameters — re-running the change held during a retarget");
    handlers_->displayParametersChanged();
  }
  broadcastMacDisplays();
  capture_->updateAddedDisplayWatchers();
  capture_->resumeAfterAddedDisplaysSettle();
  const std::vector<HostClientID> held =
      clientIDsWhere([](const ClientSession& session) { return session.fitRequestHeldForReshape().has_value(); });
  for (auto client : held) capture_->releaseHeldFitScreenRequest(client);
}

// ------------------------------------------------------------------ the capture-region outlines

void HostSessionService::setOverlayEnabled(bool enabled) {
  requireOn(*mainActor_);
  isOverlayEnabled.set(enabled);
  if (enabled) {
    refreshOverlay();
  } else {
    overlay->hideAll();
  }
}

void HostSessionService::refreshOverlay() {
  requireOn(*mainActor_);
  const bool curtainHeld = curtainHostHeld.get() || !curtainRemoteHolders->empty();
  const bool anyVideo = std::any_of(clients->begin(), clients->end(),
                                    [](const auto& entry) { return entry.second && entry.second->snapshot().hasVideoRoute; });
  if ((curtainHeld && anyVideo) || !isOverlayEnabled.get()) {
    overlay->hideAll();
    return;
  }
  auto outlines = [&](const HostCapturePort& capture) {
    std::vector<CaptureRegionOverlayService::PeepOverlay> out;
    for (const auto& p : capture_->pipelinesServedBy(capture)) {
      if (!p) continue;
      const PipelineState state = p->snapshot();
      if (!state.viewerActive || !state.streamingActive) continue;
      if (state.captureSizePoints.width <= 1.0 || state.captureSizePoints.height <= 1.0) continue;
      out.push_back({state.captureOrigin, state.captureSizePoints, state.localOffset, state.visibleSizePoints,
                     Size{static_cast<double>(state.capturePixelWidth), static_cast<double>(state.capturePixelHeight)},
                     askerLabel(p->id)});
    }
    return out;
  };
  std::vector<std::pair<DisplayInfo, std::vector<CaptureRegionOverlayService::PeepOverlay>>> entries;
  if (displayInfo_.get()) entries.emplace_back(*displayInfo_.get(), outlines(*pinnedCapture));
  for (const auto& [id, capture] : capture_->sideCaptures()) {
    if (capture && capture->displayInfo) entries.emplace_back(*capture->displayInfo, outlines(*capture));
  }
  const bool anyOutline = std::any_of(entries.begin(), entries.end(), [](const auto& e) { return !e.second.empty(); });
  if (anyOutline) {
    overlay->show(entries);
  } else {
    overlay->hideAll();
  }
}

// ------------------------------------------------------------------ a chosen display

void HostSessionService::selectDisplay(std::uint32_t displayID, std::optional<HostClientID> from) {
  requireOn(*mainActor_);
  if (!isRunning.get()) return;
  const std::string asker = askerLabel(from);
  bool known = false;
  if (displayRegistry_) {
    const auto screens = displayRegistry_->screens();
    known = std::any_of(screens.begin(), screens.end(), [&](const auto& s) { return s.id == displayID; });
  }
  if (!known) {
    TavrelLogSink::emit("TavrelMac:selectDisplay id=%u from %@ — unknown; refreshing list",
                        static_cast<std::uint64_t>(displayID), asker);
    capture_->sendDisplayListIfChanged();
    return;
  }
  if (!from) {
    std::vector<HostClientID> onSide;
    for (const auto& [client, capture] : capture_->clientSideCaptures()) onSide.push_back(client);
    for (auto client : onSide) handlers_->moveClient(client, pinnedCapture, "the Mac's own Mac Screen");
  } else {
    if (ClientSession* const session = findClientSession(*from)) session->setChosenDisplay(std::nullopt);
    if (capture_->handleSelectDisplay(displayID, *from)) return;
  }
  capture_->setDisplacedPinnedDisplayID(std::nullopt);
  if (capture_->pinnedCaptureDisplayID() != displayID) {
    TavrelLogSink::emit("TavrelMac:selectDisplay id=%u from %@", static_cast<std::uint64_t>(displayID), asker);
    capture_->queueCaptureRetarget({displayID, "selectDisplay", true, true, false});
    return;
  }
  TavrelLogSink::emit("TavrelMac:selectDisplay id=%u already active", static_cast<std::uint64_t>(displayID));
  persistPinnedCaptureDisplay();
  capture_->sendDisplayListIfChanged();
}

void HostSessionService::persistPinnedCaptureDisplay() {
  requireOn(*mainActor_);
  const auto pinned = capture_->pinnedCaptureDisplayID();
  if (!pinned || *pinned == 0 || capture_->displacedPinnedDisplayID()) return;
  if (fitScreen->isBuiltDisplay(*pinned)) return;
  if (headlessDisplay->virtualDisplayID() == pinned) return;
  if (persistedPinnedDisplayID.get() == pinned) return;
  persistedPinnedDisplayID.set(pinned);
  if (auto stored = defaults_->setInteger(session_keys::kPinnedCaptureDisplay, *pinned); !stored) {
    TavrelLogSink::emit("TavrelMac:settings could not store %@ — %@", std::string(session_keys::kPinnedCaptureDisplay),
                        stored.error().description());
  }
  if (displaySet_.empty()) return;
  if (auto stored = defaults_->setString(session_keys::kPinnedCaptureDisplaySet, displaySet_); !stored) {
    TavrelLogSink::emit("TavrelMac:settings could not store %@ — %@",
                        std::string(session_keys::kPinnedCaptureDisplaySet), stored.error().description());
  }
}

}  // namespace tavrel
