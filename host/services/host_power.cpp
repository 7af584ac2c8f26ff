#include "host/services/host_power.h"

#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

namespace {

constexpr const char* kNamePrefix = "Tavrel — ";

}  // namespace

HostPower::HostPower(const Clock& clock, DeclareActivity declare) : clock_(clock), declare_(std::move(declare)) {}

HostPower::HostPower(const Clock& clock, std::shared_ptr<PowerManagement> platform)
    : clock_(clock), platform_(std::move(platform)) {}

HostPower::~HostPower() = default;

bool HostPower::tellUnavailableOnce(Operation operation, const char* what, const PowerFailure& failure) {
  if (failure.kind != PowerFailure::Kind::unavailable) return false;
  if (!toldUnavailable_[static_cast<std::size_t>(operation)].exchange(true)) {
    TavrelLogSink::emit("TavrelMac:power %@ is not available on this host — %@", std::string(what), failure.detail);
  }
  return true;
}

void HostPower::declareIncomingDial() {
  const double now = clock_.monotonicNow();
  {
    std::lock_guard lock(mutex_);
    // A clock that went backwards counts as within the interval.
    if (lastDeclaredAt_ && now - *lastDeclaredAt_ < minimumInterval) return;
    lastDeclaredAt_ = now;
    ++declarations_;
  }
  if (platform_) {
    const auto declared = platform_->declareNetworkClientActivity(std::string(kNamePrefix) + "incoming dial");
    if (!declared) {
      if (tellUnavailableOnce(Operation::dial, "network client activity", declared.error())) return;
      TavrelLogSink::emit("TavrelMac:power network client activity failed (incoming dial) status=%d (%@)",
                          declared.error().status, declared.error().detail);
      return;
    }
    TavrelLogSink::emit("TavrelMac:power network client active (incoming dial)");
    return;
  }
  if (!declare_) {
    if (!toldUnavailable_[static_cast<std::size_t>(Operation::dial)].exchange(true)) {
      TavrelLogSink::emit("TavrelMac:power network client activity is not available on this host — no power manager");
    }
    return;
  }
  if (auto result = declare_(); !result) {
    TavrelLogSink::emit("TavrelMac:power network client activity failed (incoming dial) — %@", result.error());
    return;
  }
  TavrelLogSink::emit("TavrelMac:power network client active (incoming dial)");
}

int HostPower::declarationCount() const {
  std::lock_guard lock(mutex_);
  return declarations_;
}

std::optional<bool> HostPower::readWakeOnNetwork() {
  if (!platform_) return std::nullopt;
  return platform_->wakesForNetwork();
}

bool HostPower::isClamshellClosed() const {
  if (!platform_) return false;
  return platform_->isLidClosed().value_or(false);
}

bool HostPower::isOnACPower() const {
  if (!platform_) return true;
  return !platform_->isOnBattery().value_or(false);
}

bool HostPower::hasInternalBattery() const {
  if (!platform_) return false;
  return platform_->hasInternalBattery().value_or(false);
}

void HostPower::setKeepActive(bool on) {
  if (!on) {
    if (!keepActiveHold_) return;
    keepActiveHold_.reset();
    TavrelLogSink::emit("TavrelMac:power keep-active OFF");
    return;
  }
  if (keepActiveHold_) return;
  if (!platform_) {
    tellUnavailableOnce(Operation::keepActive, "keep-active", {PowerFailure::Kind::unavailable, 0, "no power manager"});
    return;
  }
  auto hold = platform_->keepAwake(std::string(kNamePrefix) + "Keep Active");
  if (!hold) {
    if (tellUnavailableOnce(Operation::keepActive, "keep-active", hold.error())) return;
    TavrelLogSink::emit("TavrelMac:power keep-active assertion failed status=%d (%@)", hold.error().status,
                        hold.error().detail);
    return;
  }
  keepActiveHold_ = std::move(*hold);
  TavrelLogSink::emit("TavrelMac:power keep-active ON (power=%@)", std::string(isOnACPower() ? "ac" : "battery"));
}

// The display hold keeps the machine from idle sleep and the display from blanking: held when
// either part holds, so a machine without a power manager still keeps its screen lit.
void HostPower::setViewerDisplayHold(bool on) {
  if (!on) {
    if (!viewerDisplayHeld_) return;
    viewerAwakeHold_.reset();
    viewerDisplayHold_.reset();
    viewerDisplayHeld_ = false;
    TavrelLogSink::emit("TavrelMac:power display hold OFF (no viewer) — sleep on the Mac's schedule");
    return;
  }
  if (viewerDisplayHeld_) return;
  if (!platform_) {
    tellUnavailableOnce(Operation::displayHold, "viewer display hold", {PowerFailure::Kind::unavailable, 0, "no power manager"});
    return;
  }
  const std::string why = std::string(kNamePrefix) + "a device is watching this screen";
  auto awake = platform_->keepAwake(why);
  auto display = platform_->keepDisplayOn(why);
  if (!awake && !display) {
    const auto& failure = display.error().kind == PowerFailure::Kind::failed ? display.error() : awake.error();
    if (tellUnavailableOnce(Operation::displayHold, "viewer display hold", failure)) return;
    TavrelLogSink::emit("TavrelMac:power viewer display hold failed status=%d (%@)", failure.status, failure.detail);
    return;
  }
  if (!awake && awake.error().kind == PowerFailure::Kind::unavailable) {
    tellUnavailableOnce(Operation::keepActive, "keeping the machine awake", awake.error());
  }
  if (awake) viewerAwakeHold_ = std::move(*awake);
  if (display) viewerDisplayHold_ = std::move(*display);
  viewerDisplayHeld_ = true;
  TavrelLogSink::emit("TavrelMac:power display hold ON (a viewer is watching)");
}

void HostPower::wakeDisplay(const std::string& reason) { wake(reason, true); }

void HostPower::wakeDisplayForRemoteInput() { wake("remote input", false); }

void HostPower::wake(const std::string& reason, bool logSuccess) {
  if (!platform_) {
    if (!toldUnavailable_[static_cast<std::size_t>(Operation::wake)].exchange(true)) {
      TavrelLogSink::emit("TavrelMac:power display wake is not available on this host (first asked for: %@)", reason);
    }
    return;
  }
  const auto woken = platform_->wakeDisplay();
  if (!woken) {
    if (woken.error().kind == PowerFailure::Kind::unavailable) {
      if (!toldUnavailable_[static_cast<std::size_t>(Operation::wake)].exchange(true)) {
        TavrelLogSink::emit("TavrelMac:power display wake is not available on this host (first asked for: %@) — %@",
                            reason, woken.error().detail);
      }
      return;
    }
    TavrelLogSink::emit("TavrelMac:power display wake failed (%@) status=%d", reason, woken.error().status);
    return;
  }
  if (logSuccess) TavrelLogSink::emit("TavrelMac:power display wake (%@)", reason);
}

}  // namespace tavrel
