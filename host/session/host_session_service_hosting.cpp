// Start and stop of hosting: the permission gate and the capture check, the display to
// capture (or a headless one), the order in which the services and transports start, and the
// stop that gives everything back.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/host_session_service.h"
#include "host/session/session_setting_keys.h"
#include "host/session/session_status_texts.h"
#include "platform/display/display_registry.h"
#include "platform/keys/key_monitors.h"
#include "platform/storage/user_defaults.h"

namespace tavrel {

namespace {

constexpr std::string_view kHasEverHostedKey = "quolm.tavrel.hasEverHosted";
constexpr std::string_view kAddADeviceWindow = "tavrel";

// The permission service's capture probe against a deadline: the first answer wins; none
// when neither answered within the deadline.
Task<std::optional<bool>> probeWithDeadline(std::shared_ptr<PermissionServicePort> permissions,
                                            Executor* executor, double deadline) {
  FirstAnswer<std::optional<bool>> answer(std::nullopt);
  answer.settleAfter(*executor, deadline, std::nullopt);
  auto probe = [](std::shared_ptr<PermissionServicePort> service,
                  FirstAnswer<std::optional<bool>> first) -> Task<void> {
    Task<bool> check = service->probeScreenRecording();
    const bool works = co_await std::move(check);
    first.settle(works);
  };
  auto probeHandle = probe(std::move(permissions), answer).start(*executor);
  (void)probeHandle;
  const std::optional<bool> result = co_await answer;
  co_return result;
}

Task<void> verifyCaptureThenStart(std::weak_ptr<HostSessionService> weak) {
  std::shared_ptr<PermissionServicePort> permissions;
  Executor* executor = nullptr;
  {
    auto self = weak.lock();
    if (!self) co_return;
    permissions = self->permissions;
    executor = &self->mainActor();
  }
  Task<std::optional<bool>> check =
      probeWithDeadline(std::move(permissions), executor, HostSessionService::kScreenRecordingCheckSeconds);
  const std::optional<bool> result = co_await std::move(check);
  auto self = weak.lock();
  if (!self) co_return;
  if (self->isRunning.get()) {
    self->isVerifyingCapture.set(false);
    co_return;
  }
  if (!result) {
    TavrelLogSink::emit("TavrelMac:hosting Screen Recording check did not answer in %.0fs — starting on the preflight's word",
                        HostSessionService::kScreenRecordingCheckSeconds);
    self->startHosting();
  } else if (!*result) {
    TavrelLogSink::emit("TavrelMac:hosting not started — Screen Recording refused by macOS");
    const std::string text(HostSessionService::kScreenRecordingRefused);
    self->connectionState.set(ConnectionState::failed(text));
    self->statusDetail.set(text);
    self->openAddADeviceWindow();
  } else {
    self->startHosting();
  }
  self->isVerifyingCapture.set(false);
}

Task<void> buildHeadlessThenStart(std::weak_ptr<HostSessionService> weak, std::shared_ptr<HeadlessDisplay> headless) {
  Task<bool> build = headless->build();
  const bool built = co_await std::move(build);
  auto self = weak.lock();
  if (!self) co_return;
  self->isPreparingHeadlessDisplay.set(false);
  if (self->isRunning.get()) co_return;
  if (built) {
    self->cancelHeadlessRetry();
    self->startHosting();
    co_return;
  }
  self->startOwedDisplay.set(true);
  self->connectionState.set(ConnectionState::failed("No display found."));
  self->scheduleHeadlessRetry("hosting start");
}

}  // namespace

void HostSessionService::openAddADeviceWindow() { windowPresenter_->openWindow(std::string(kAddADeviceWindow)); }

// ------------------------------------------------------------------ start

void HostSessionService::startHostingWhenReady() {
  requireOn(*mainActor_);
  if (isRunning.get() || isVerifyingCapture.get()) return;
  permissions->refresh();
  if (!permissions->hasScreenRecording() || !permissions->hasAccessibility()) return;
  isVerifyingCapture.set(true);
  auto handle = verifyCaptureThenStart(weak_from_this()).start(*mainActor_);
  (void)handle;
}

bool HostSessionService::needsAttention() const {
  if (!permissions->hasScreenRecording() || !permissions->hasAccessibility()) return true;
  return !isRunning.get();
}

void HostSessionService::startHosting() {
  requireOn(*mainActor_);
  if (!permissions->hasScreenRecording() || !permissions->hasAccessibility()) {
    connectionState.set(ConnectionState::failed(std::string(session_texts::kCaptureAndInputMissing)));
    openAddADeviceWindow();
    return;
  }
  if (isPreparingHeadlessDisplay.get()) return;
  restorePinnedCaptureDisplay();
  auto chosen = choosePinnedCaptureDisplay();
  if (!chosen) {
    if (headlessDisplay->isNeeded()) {
      isPreparingHeadlessDisplay.set(true);
      statusDetail.set("This computer has no display — making one for it…");
      TavrelLogSink::emit("TavrelMac:hosting found no display — building the headless display first");
      auto handle = buildHeadlessThenStart(weak_from_this(), headlessDisplay).start(*mainActor_);
      (void)handle;
      return;
    }
    startOwedDisplay.set(true);
    TavrelLogSink::emit("TavrelMac:hosting found no display (lid %@) — waiting for one",
                        std::string(power_->isClamshellClosed() ? "closed" : "open"));
    connectionState.set(ConnectionState::failed("No display found."));
    openAddADeviceWindow();
    return;
  }

  startOwedDisplay.set(false);
  cancelHeadlessRetry();
  setDisplayInfo(chosen);
  persistPinnedCaptureDisplay();
  surface->setPreferredDisplayID(capture_->pinnedCaptureDisplayID());
  refreshAvailableCaptureDisplays();
  {
    // The wake-for-network read launches a tool: off the main actor, stored back on it.
    std::weak_ptr<HostSessionService> weak = weak_from_this();
    auto power = power_;
    WeakExecutor main = mainActor_->weak();
    utilityQueue_->post([weak, power, main] {
      auto value = power->readWakeOnNetwork();
      main.post([weak, value] {
        if (auto self = weak.lock(); self && self->hostingHooks.storeWakeOnNetwork) {
          self->hostingHooks.storeWakeOnNetwork(value);
        }
      });
    });
  }
  isDisplayAsleep.set(hostingHooks.isMainDisplayAsleep ? hostingHooks.isMainDisplayAsleep() : false);
  displaySystem_->checkStrandedMirrors();
  fitScreen->recheckMirrors();
  const std::weak_ptr<HostSessionService> weakSelf = weak_from_this();
  lockMonitor->onChange = [weakSelf](bool locked) {
    const auto self = weakSelf.lock();
    if (!self || self->isScreenLocked.get() == locked) return;
    self->isScreenLocked.set(locked);
    self->broadcast(msg::HostLockState{locked});
    self->notificationFocusPark->evaluate();
  };
  lockMonitor->start();
  isScreenLocked.set(lockMonitor->isLocked());
  frontmostApps->start();
  contextMenus();
  isRunning.set(true);
  updatePowerHolds();
  statusDetail.set("Advertising Local + Remote…");
  restoreCurtain();
  restoreHostMute();
  updateCameraSinkAtStart();
  startFPSDisplayTimer();
  if (hostingHooks.hostEndpointID) {
    if (auto endpoint = hostingHooks.hostEndpointID()) lanNetwork->setBonjourEndpointID(*endpoint);
  }
  lanNetwork->start();
  p2pTransport->start();
  if (hostingHooks.warmUpEncoder) utilityQueue_->post(hostingHooks.warmUpEncoder);
  armPairingOnFirstStart();
}

void HostSessionService::restorePinnedCaptureDisplay() {
  if (capture_->pinnedCaptureDisplayID()) return;
  const auto stored = defaults_->integerValue(session_keys::kPinnedCaptureDisplay).value_or(0);
  // The key is only ever written from a 32-bit display number; anything else is ignored.
  if (stored <= 0 || stored > static_cast<std::int64_t>(UINT32_MAX)) return;
  const auto id = static_cast<std::uint32_t>(stored);
  // A number from another display set names some other display, or none, here.
  const auto storedSet = defaults_->stringValue(session_keys::kPinnedCaptureDisplaySet);
  if (storedSet && !displaySet_.empty() && *storedSet != displaySet_) {
    TavrelLogSink::emit("TavrelMac:pinned capture display=%u was pinned on %@ — not restored on %@",
                        static_cast<std::uint64_t>(id), *storedSet, displaySet_);
    return;
  }
  capture_->setPinnedCaptureDisplayID(id);
  persistedPinnedDisplayID.set(id);
  TavrelLogSink::emit("TavrelMac:restored pinned capture display=%u", static_cast<std::uint64_t>(id));
}

std::optional<DisplayInfo> HostSessionService::choosePinnedCaptureDisplay() {
  const auto screens = displayRegistry_ ? displayRegistry_->screens() : std::vector<DisplayScreen>{};
  if (screens.empty()) {
    capture_->rememberDisplacedPin();
    capture_->setPinnedCaptureDisplayID(std::nullopt);
    return std::nullopt;
  }
  const DisplayScreen* chosen = nullptr;
  if (auto pinned = capture_->pinnedCaptureDisplayID()) {
    for (const auto& s : screens) {
      if (s.id == *pinned) {
        chosen = &s;
        break;
      }
    }
  }
  if (!chosen) {
    chosen = &screens.front();
    capture_->rememberDisplacedPin();
    if (auto displaced = capture_->displacedPinnedDisplayID()) {
      TavrelLogSink::emit("TavrelMac:pinned display=%u absent — capturing display=%u until it returns",
                          static_cast<std::uint64_t>(*displaced), static_cast<std::uint64_t>(chosen->id));
    } else {
      TavrelLogSink::emit("TavrelMac:pinned capture display=%u", static_cast<std::uint64_t>(chosen->id));
    }
  }
  const std::uint32_t id = chosen->id;
  capture_->setPinnedCaptureDisplayID(id);
  if (capture_->displacedPinnedDisplayID() == id) capture_->setDisplacedPinnedDisplayID(std::nullopt);
  persistPinnedCaptureDisplay();
  DisplayInfo info;
  info.displayID = id;
  info.boundsWidth = chosen->frame.width;
  info.boundsHeight = chosen->frame.height;
  info.backingScaleFactor = chosen->scale;
  info.hostDisplayName = customHostDisplayName.get()
                             ? *customHostDisplayName.get()
                             : lanNetwork->localMacName();
  if (hostingHooks.machineFingerprint) info.machineFingerprint = hostingHooks.machineFingerprint();
  return info;
}

void HostSessionService::cancelHeadlessRetry() {
  if (auto work = headlessRetryWork.get()) work->cancel();
  headlessRetryWork.set(std::nullopt);
  headlessRetryAttempts.set(0);
}

void HostSessionService::scheduleHeadlessRetry(const std::string& reason) {
  requireOn(*mainActor_);
  if (auto work = headlessRetryWork.get()) work->cancel();
  const int n = headlessRetryAttempts.get();
  const double delay = std::min(60.0, 5.0 * std::pow(2.0, std::min(n, 8)));
  headlessRetryAttempts.set(n + 1);
  TavrelLogSink::emit("TavrelMac:headless display retry %d in %.0fs (%@)", static_cast<std::int64_t>(n + 1), delay,
                      reason);
  std::weak_ptr<HostSessionService> weak = weak_from_this();
  headlessRetryWork.set(mainActor_->postAfter(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->headlessRetryWork.set(std::nullopt);
    if (self->isRunning.get()) {
      self->capture_->ensureHeadlessDisplay("retry");
    } else {
      self->startHostingWhenReady();
    }
  }));
}

void HostSessionService::updateCameraSinkAtStart() {
  const bool allowed = cameraService->isAllowed().value_or(hostingHooks.cameraAuthorized && hostingHooks.cameraAuthorized());
  if (allowed && cameraService->virtualCameraDeviceID()) {
    cameraSink->arm();
  } else {
    cameraSink->stop();
  }
}

void HostSessionService::startFPSDisplayTimer() {
  requireOn(*mainActor_);
  if (auto timer = fpsDisplayTimer.get()) timer->cancel();
  fpsDisplayTimer.set(nullptr);
  sckCallbackFPSCounter.reset();
  captureFPSCounter.reset();
  auto held = std::make_shared<TimerHandle>();
  std::weak_ptr<HostSessionService> weak = weak_from_this();
  std::weak_ptr<TimerHandle> weakHeld = held;
  auto tick = std::make_shared<std::function<void()>>();
  *tick = [weak, weakHeld, tickWeak = std::weak_ptr<std::function<void()>>(tick)] {
    auto self = weak.lock();
    auto handle = weakHeld.lock();
    auto again = tickWeak.lock();
    if (!self || !handle || !again || self->fpsDisplayTimer.get() != handle) return;
    self->handlers().sampleStatistics();
    *handle = self->mainActor().postAfter(kStatisticsInterval, [again] { (*again)(); });
  };
  fpsDisplayTimerTick_ = tick;
  *held = mainActor_->postAfter(kStatisticsInterval, [tick] { (*tick)(); });
  fpsDisplayTimer.set(held);
}

void HostSessionService::armPairingOnFirstStart() {
  if (defaults_->boolValue(kHasEverHostedKey).value_or(false)) return;
  if (auto stored = defaults_->setBool(kHasEverHostedKey, true); !stored) {
    TavrelLogSink::emit("TavrelMac:settings could not store %@ — %@", std::string(kHasEverHostedKey),
                        stored.error().description());
  }
  const bool anyTrusted = hostingHooks.hasTrustedPhones && hostingHooks.hasTrustedPhones();
  if (anyTrusted) return;
  TavrelLogSink::emit("TavrelMac:pairing armed automatically — first successful start, nothing paired");
  if (hostingHooks.armPairingWindow) hostingHooks.armPairingWindow();
  openAddADeviceWindow();
}

void HostSessionService::updatePowerHolds() {
  power_->setKeepActive(keepActive_.get() && isRunning.get());
  power_->setViewerDisplayHold(isRunning.get() && hasStreamingViewer.get());
}

// ------------------------------------------------------------------ stop

void HostSessionService::stopHosting() {
  requireOn(*mainActor_);
  std::vector<HostClientID> ids;
  for (const auto& [id, pipeline] : clients.get()) ids.push_back(id);
  for (auto id : ids) removeClient(id);
  fitScreen->endParked("host stopped");
  pinnedCapture->lingerWork.cancel();
  pinnedCapture->lingerWork = TimerHandle();
  pinnedCapture->cancelRestartRetry();
  surface->stop();
  isTextFocusWatching = false;
  textFocus->stop();
  contextMenus().stopAll();
  lockMonitor->stop();
  isScreenLocked.set(false);
  if (auto timer = fpsDisplayTimer.get()) timer->cancel();
  fpsDisplayTimer.set(nullptr);
  fpsDisplayTimerTick_.reset();
  sckCallbackFPSCounter.reset();
  captureFPSCounter.reset();
  lanNetwork->stop();
  p2pTransport->stop();
  overlay->hideAll();
  curtain->hide();
  localInputLock->release();
  notificationFocusPark->giveBack("quitting");
  notificationFocusPark->stopTimer();
  for (const auto& [client, session] : clientSessions()) {
    session->setAudioOn(false);
    session->setAudioAsk(false);
  }
  muteHostHeld.set(false);
  muteRemoteHolders.set({});
  isMuteAwaitingFirstPeer.set(false);
  muteNote.set(std::nullopt);
  localActivity->disarm();
  for (const auto& [client, session] : clientSessions()) {
    session->setMuteAsk(std::nullopt);
    session->setMicAsk(false);
    session->setCameraAsk(false);
    session->setVideoRouted(false);
  }
  audio->shutdown();
  cameraService->release();
  cameraSink->stop();
  localCamera->stop();
  isLocalCameraArmed.set(false);
  isLocalCameraUnavailable.set(false);
  isCameraDemandActive.set(false);
  clipboardSync->watch().stop();
  removeCurtainEscapeMonitors();
  curtainHostHeld.set(false);
  curtainRemoteHolders.set({});
  isCurtainEnabled.set(false);
  isCurtainAwaitingFirstPeer.set(false);
  isRunning.set(false);
  headlessDisplay->remove("hosting stopped");
  cancelHeadlessRetry();
  updatePowerHolds();
  connectionState.set(ConnectionState::disconnected());
  statusDetail.set(std::nullopt);
  p2pTicket.set(std::nullopt);
  p2pPathHint.set(std::nullopt);
  p2pTransportFailed.set(false);
  refreshLiveSessions();
  capture_->dropCaptureRetargets();
  setDisplayInfo(std::nullopt);
  capture_->setPinnedCaptureDisplayID(std::nullopt);
  capture_->setDisplacedPinnedDisplayID(std::nullopt);
  surface->setPreferredDisplayID(std::nullopt);
  availableCaptureDisplays.set({});
  lastBroadcastDisplayList.set({});
  lastBroadcastDisplayInfo.set(std::nullopt);
  activeCaptureDisplayName.set(std::string());
  lanTransportState.set(ConnectionState::disconnected());
  p2pTransportState.set(ConnectionState::disconnected());
  sckCallbackFPS.set(0);
  captureFPS.set(0);
  cropFPS.set(0);
  networkFPS.set(0);
  videoBitrateKbps.set(0);
  lastCropMs.set(0);
  lastEncodeMs.set(0);
  clearReservedSlots();
}

void HostSessionService::stopHostingForRefusedScreenRecording() {
  requireOn(*mainActor_);
  if (!isRunning.get()) return;
  TavrelLogSink::emit("TavrelMac:hosting stopped — Screen Recording refused by macOS (relaunch required)");
  stopHosting();
  const std::string text(kScreenRecordingRefused);
  connectionState.set(ConnectionState::failed(text));
  statusDetail.set(text);
  openAddADeviceWindow();
}

void HostSessionService::removeCurtainEscapeMonitors() {
  for (auto* monitor : {&curtainEscapeGlobalMonitor, &curtainEscapeLocalMonitor}) {
    if (auto token = monitor->get(); token && keyMonitors_) keyMonitors_->removeMonitor(*token);
    monitor->set(std::nullopt);
  }
  curtainEscapeMissingTold_ = false;
}

}  // namespace tavrel
