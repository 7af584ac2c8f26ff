// The two settings the Mac's user and the devices share by holding them: the curtain and
// Keep Mac Silent. The Mac's own hold is stored; a device's hold lives until it lets go, the
// Mac's user turns the setting off or hosting stops.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/unicode_text.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/tavrel_message.h"
#include "host/session/host_session_service.h"
#include "host/session/session_setting_keys.h"
#include "platform/keys/key_monitors.h"
#include "platform/storage/user_defaults.h"

namespace tavrel {

namespace {

constexpr std::string_view kCurtainEnabledKey = "quolm.tavrel.curtainEnabled";
constexpr std::string_view kMuteEnabledKey = "quolm.tavrel.muteEnabled";
constexpr std::string_view kKeepActiveOfferedKey = "quolm.tavrel.keepActiveOffered";
constexpr std::string_view kMuteNeedsAccessibility =
    "Keep This Computer Silent needs the Keyboard and Mouse step so Tavrel can tell when you are using this "
    "computer and give its sound back. Run Tavrel in an X session whose server has the XTEST extension.";

}  // namespace

std::string HostSessionService::holderKey(HostClientID client) const {
  if (const ClientSession* const session = findClientSession(client); session && session->phoneEndpointID()) {
    return *session->phoneEndpointID();
  }
  return client.uuid.uuidString();
}

// ------------------------------------------------------------------ curtain

void HostSessionService::setCurtain(bool on, std::optional<std::string> holder) {
  requireOn(*mainActor_);
  if (const auto why = on ? curtain->unavailableReason() : std::nullopt) {
    TavrelLogSink::emit("TavrelMac:curtain not held — %@", *why);
    return;
  }
  if (holder) {
    auto holders = curtainRemoteHolders.get();
    if (on) {
      holders.insert(*holder);
    } else {
      holders.erase(*holder);
    }
    applyCurtain(curtainHostHeld.get(), std::move(holders), on);
    return;
  }
  persistSetting(kCurtainEnabledKey, on);
  if (on) {
    applyCurtain(true, curtainRemoteHolders.get(), true);
  } else {
    // Turning the curtain off at the Mac ends every device's hold too.
    applyCurtain(false, {}, false);
  }
}

void HostSessionService::applyCurtain(bool hostHeld, std::set<std::string> remoteHolders, bool desired) {
  requireOn(*mainActor_);
  const bool wasOn = curtainHostHeld.get() || !curtainRemoteHolders->empty();
  const bool isOn = hostHeld || !remoteHolders.empty();
  const auto holderCount = static_cast<std::int64_t>(remoteHolders.size());
  curtainHostHeld.set(hostHeld);
  curtainRemoteHolders.set(std::move(remoteHolders));
  isCurtainEnabled.set(isOn);
  if (isOn && !wasOn) {
    isCurtainAwaitingFirstPeer.set(authorizedClients().empty());
  } else if (!isOn) {
    isCurtainAwaitingFirstPeer.set(false);
  }
  refreshCurtain();
  updateCurtainEscapeHotkey();
  if (isOn != wasOn || isOn != desired) {
    broadcast(msg::CurtainState{.enabled = isOn});
    TavrelLogSink::emit("TavrelMac:curtain desired=%d host=%d devices=%d", static_cast<std::int64_t>(isOn),
                        static_cast<std::int64_t>(hostHeld), holderCount);
  }
}

void HostSessionService::refreshCurtain() {
  requireOn(*mainActor_);
  const bool held = curtainHostHeld.get() || !curtainRemoteHolders->empty();
  if (held && !isCurtainAwaitingFirstPeer.get() && displayInfo_.get()) {
    curtain->show(displayInfo_.get()->displayID, authorizedClients().empty(), handlers_->curtainDeviceNames());
    overlay->hideAll();
  } else {
    curtain->hide();
    localInputLock->release();
    if (isOverlayEnabled.get()) refreshOverlay();
  }
  updateCurtainEscapeHotkey();
  updateLocalInputLock();
  // Without an escape shortcut, the watch for somebody at this computer lowers the curtain.
  handlers_->updateLocalActivityWatch();
}

void HostSessionService::updateCurtainEscapeHotkey() {
  requireOn(*mainActor_);
  const bool held = curtainHostHeld.get() || !curtainRemoteHolders->empty();
  if (!held || !curtain->isShowing()) {
    removeCurtainEscapeMonitors();
    return;
  }
  // Either monitor in place means the pair was installed: installing again would leave the
  // first local monitor behind when the desktop refused the global one.
  if (curtainEscapeGlobalMonitor.get() || curtainEscapeLocalMonitor.get() || curtainEscapeMissingTold_) return;
  if (keyMonitors_) {
    const std::weak_ptr<ClientSessionHandlersPort> weak = handlers_;
    curtainEscapeGlobalMonitor.set(
        keyMonitors_->addGlobalMonitor(curtainEscapeChord(), *mainActor_, [weak](const KeyDown& key) {
          if (auto handlers = weak.lock()) handlers->curtainEscapeKeyDown(key.modifiers, key.charactersIgnoringModifiers);
        }));
    curtainEscapeLocalMonitor.set(keyMonitors_->addLocalMonitor([weak](const KeyDown& key) {
      const auto handlers = weak.lock();
      return handlers && handlers->curtainEscapeKeyDown(key.modifiers, key.charactersIgnoringModifiers);
    }));
  }
  if (curtainEscapeGlobalMonitor.get()) {
    TavrelLogSink::emit("TavrelMac:curtain escape hotkey armed (\u2318\u21e7\u2325C)");
  } else {
    // Using this computer is then the way back (see wantsLocalArrival), devices or not.
    curtainEscapeMissingTold_ = true;
    TavrelLogSink::emit(
        "TavrelMac:curtain escape hotkey not watched on this desktop — using this computer's mouse or keyboard "
        "shows the screen again");
  }
}

bool HostSessionService::isCurtainEscapeArmed() const {
  requireOn(*mainActor_);
  return curtainEscapeGlobalMonitor.get().has_value();
}

void HostSessionService::updateLocalInputLock() {
  if (lockLocalInputUnderCurtain_.get() && curtain->isShowing() && !authorizedClients().empty()) {
    localInputLock->engage();
  } else {
    localInputLock->release();
  }
}

void HostSessionService::restoreCurtain() {
  requireOn(*mainActor_);
  if (!defaults_->boolValue(kCurtainEnabledKey).value_or(false)) return;
  if (curtain->unavailableReason()) return;
  if (curtainHostHeld.get() || !curtainRemoteHolders->empty()) return;
  curtainHostHeld.set(true);
  isCurtainEnabled.set(true);
  isCurtainAwaitingFirstPeer.set(authorizedClients().empty());
  TavrelLogSink::emit("TavrelMac:curtain restored armed=%d", static_cast<std::int64_t>(isCurtainAwaitingFirstPeer.get()));
  refreshCurtain();
}

// ------------------------------------------------------------------ Keep Mac Silent

const KeyChord& HostSessionService::curtainEscapeChord() {
  // Command-Option-Shift-C, which the X11 grab takes as Super+Alt+Shift+C.
  static const KeyChord chord{key_modifier::command | key_modifier::option | key_modifier::shift, "c"};
  return chord;
}

std::optional<std::string> HostSessionService::muteHolderName() const {
  if (muteHostHeld.get()) return std::string(kHostHolderName);
  if (!muteRemoteHolders->empty()) return muteRemoteHolders->back().name;
  return std::nullopt;
}

void HostSessionService::setHostMute(bool on, std::optional<std::string> holder, const std::string& name) {
  requireOn(*mainActor_);
  const bool wasMuted = muteHolderName().has_value();
  bool hostHeld = muteHostHeld.get();
  std::vector<MuteHolder> holders = muteRemoteHolders.get();
  if (holder) {
    std::erase_if(holders, [&](const MuteHolder& h) { return h.endpointID == *holder; });
    if (on) holders.push_back({*holder, name});
  } else {
    hostHeld = on;
    if (!on) holders.clear();
    persistSetting(kMuteEnabledKey, on);
  }
  const bool muted = hostHeld || !holders.empty();
  auto noteNow = [&] {
    const std::string who = muteHolderName().value_or(name);
    muteNote.set(handlers_->muteNoteText(who, muted));
  };
  if (muted == wasMuted) {
    muteHostHeld.set(hostHeld);
    muteRemoteHolders.set(std::move(holders));
    noteNow();
    if (muted != on) handlers_->broadcastHostMuteState(muted, "");
    refreshLiveSessions();
    return;
  }
  if (muted) {
    const bool trusted = isAccessibilityTrusted && isAccessibilityTrusted();
    if (!trusted) {
      TavrelLogSink::emit("TavrelMac:mute refused — cannot watch for local input");
      handlers_->broadcastHostMuteState(false, std::string(kMuteNeedsAccessibility));
      return;
    }
    muteHostHeld.set(hostHeld);
    muteRemoteHolders.set(holders);
    isMuteAwaitingFirstPeer.set(authorizedClients().empty());
    audio->setMuteHeld(!isMuteAwaitingFirstPeer.get());
  } else {
    muteHostHeld.set(false);
    muteRemoteHolders.set({});
    isMuteAwaitingFirstPeer.set(false);
    audio->setMuteHeld(false);
  }
  noteNow();
  TavrelLogSink::emit("TavrelMac:mute %@ by=%@ host=%d devices=%d", std::string(muted ? "held" : "released"), name,
                      static_cast<std::int64_t>(muted && hostHeld), static_cast<std::int64_t>(muted ? holders.size() : 0));
  handlers_->broadcastHostMuteState(muted, "");
  // A held mute waits for somebody at this computer to give the sound back.
  handlers_->updateLocalActivityWatch();
  refreshLiveSessions();
}

void HostSessionService::restoreHostMute() {
  requireOn(*mainActor_);
  if (!defaults_->boolValue(kMuteEnabledKey).value_or(false)) return;
  if (muteHolderName()) return;
  setHostMute(true, std::nullopt, std::string(kHostHolderName));
  TavrelLogSink::emit("TavrelMac:mute restored armed=%d", static_cast<std::int64_t>(isMuteAwaitingFirstPeer.get()));
}

// ------------------------------------------------------------------ the host's name and kind

void HostSessionService::setCustomHostDisplayName(std::optional<std::string> name) {
  requireOn(*mainActor_);
  std::optional<std::string> trimmed;
  if (name) {
    auto text = trimmedWhitespace(*name);
    if (!text.empty()) trimmed = std::move(text);
  }
  if (trimmed == customHostDisplayName.get()) return;
  customHostDisplayName.set(trimmed);
  auto stored = trimmed ? defaults_->setString(session_keys::kHostDisplayName, *trimmed)
                        : defaults_->remove(session_keys::kHostDisplayName);
  if (!stored) {
    TavrelLogSink::emit("TavrelMac:settings could not store %@ — %@", std::string(session_keys::kHostDisplayName),
                        stored.error().description());
  }
  if (pairingEnrollmentActive.get()) handlers_->refreshPairingPayload();
  if (isRunning.get()) lanNetwork->refreshAdvertisement();
  if (auto info = displayInfo_.get()) {
    info->hostDisplayName = trimmed.value_or(lanNetwork->localMacName());
    if (hostingHooks.machineFingerprint) info->machineFingerprint = hostingHooks.machineFingerprint();
    setDisplayInfo(info);
    broadcastDisplayInfo(*info);
  }
}

void HostSessionService::setHostIdentity(const std::string& name, HostMacKindWrite kind) {
  requireOn(*mainActor_);
  const std::string trimmed = trimmedWhitespace(name);
  if (static_cast<std::int64_t>(trimmed.size()) > TavrelConstants::maxHostDisplayNameUTF8Bytes) {
    TavrelLogSink::emit("TavrelMac: setHostIdentity refused — name %d bytes", static_cast<std::int64_t>(trimmed.size()));
    return;
  }
  setCustomHostDisplayName(trimmed);
  switch (kind.which) {
    case HostMacKindWrite::Case::omit:
      announceHostMacKind();
      break;
    case HostMacKindWrite::Case::automatic:
      if (!hostMacKindOverride.get()) {
        announceHostMacKind();
      } else {
        setHostMacKindOverride(std::nullopt);
      }
      break;
    case HostMacKindWrite::Case::kind:
      if (hostMacKindOverride.get() == kind.kind) {
        announceHostMacKind();
      } else {
        setHostMacKindOverride(kind.kind);
      }
      break;
  }
}

void HostSessionService::setHostMacKindOverride(std::optional<HostMacKind> kind) {
  requireOn(*mainActor_);
  if (kind == hostMacKindOverride.get()) return;
  hostMacKindOverride.set(kind);
  auto stored = kind ? defaults_->setInteger(session_keys::kHostMacKindOverride, ::tavrel::rawValue(*kind))
                     : defaults_->remove(session_keys::kHostMacKindOverride);
  if (!stored) {
    TavrelLogSink::emit("TavrelMac:settings could not store %@ — %@", std::string(session_keys::kHostMacKindOverride),
                        stored.error().description());
  }
  announceHostMacKind();
}

void HostSessionService::announceHostMacKind() {
  if (!isRunning.get()) return;
  const auto override = hostMacKindOverride.get();
  broadcast(msg::HostMacKind{.presented = override ? override : currentHostMacKind(), .override = override});
}

// ------------------------------------------------------------------ keep active, features

// Made at most once per user: the stored flag is set before the offer shows and never cleared.
void HostSessionService::offerKeepActiveIfNeeded() {
  requireOn(*mainActor_);
  if (keepActive_.get() || defaults_->boolValue(kKeepActiveOfferedKey).value_or(false)) return;
  if (auto stored = defaults_->setBool(kKeepActiveOfferedKey, true); !stored) {
    TavrelLogSink::emit("TavrelMac:settings could not store %@ — %@", std::string(kKeepActiveOfferedKey),
                        stored.error().description());
  }
  keepActiveOfferVisible.set(true);
  windowPresenter_->openSettings(HostWindowPresenter::SettingsTab::general);
}

void HostSessionService::acceptKeepActiveOffer() {
  requireOn(*mainActor_);
  keepActiveOfferVisible.set(false);
  setKeepActive(true);
}

HostFeatures HostSessionService::currentHostFeatures() const {
  requireOn(*mainActor_);
  // Forwarding counts only while the notification database can be read now.
  const bool forwards = notificationForwarding->isEnabled() && notificationForwarding->openDatabase();
  return HostFeatures::announced(forwards, displaySystem_->isVirtualDisplayInterfaceAvailable());
}

}  // namespace tavrel
