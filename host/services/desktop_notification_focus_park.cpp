#include "host/services/desktop_notification_focus_park.h"

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_constants.h"
#include "platform/storage/user_defaults.h"

namespace tavrel {

namespace {

constexpr double kSettleSeconds = TavrelConstants::hostNotificationFocusParkSettle;
constexpr double kParkedPollSeconds = TavrelConstants::hostNotificationFocusParkWatch;
constexpr double kWaitingPollSeconds = TavrelConstants::hostNotificationFocusParkPoll;

std::string focusOwnerName(const FocusedWindow& window) { return window.name.empty() ? "an app" : window.name; }

}  // namespace

std::shared_ptr<DesktopNotificationFocusPark> DesktopNotificationFocusPark::make(Environment environment) {
  return std::shared_ptr<DesktopNotificationFocusPark>(new DesktopNotificationFocusPark(std::move(environment)));
}

DesktopNotificationFocusPark::DesktopNotificationFocusPark(Environment environment)
    : env_(std::move(environment)), timer_(env_.mainActor) {
  TAVREL_CHECK(env_.hold != nullptr, "the focus park needs a focus to park");
  enabled_ = env_.defaults.boolValue(enabledKey).value_or(false);
  // Never parks before the session has said otherwise.
  isForwardingArmed = [] { return false; };
  isSomebodyWatching = [] { return true; };
  isScreenLocked = [] { return false; };
  isSomebodyAtThisMac = [] { return true; };
}

void DesktopNotificationFocusPark::setEnabled(bool enabled, bool isExplicit) {
  requireOn(env_.mainActor);
  if (enabled == enabled_ && (!isExplicit || env_.defaults.boolValue(explicitKey) == true)) return;
  const bool changed = enabled != enabled_;
  enabled_ = enabled;
  if (!env_.defaults.setBool(enabledKey, enabled)) TavrelLogSink::emit("TavrelMac:focuspark switch could not be stored");
  if (isExplicit) (void)env_.defaults.setBool(explicitKey, true);
  if (!changed) return;
  TavrelLogSink::emit("TavrelMac:focuspark %@", enabled ? "enabled" : "disabled");
  evaluate();
}

void DesktopNotificationFocusPark::migrateIfNeeded(bool forwardingEnabled) {
  requireOn(env_.mainActor);
  if (env_.defaults.boolValue(migratedKey) == true) return;
  (void)env_.defaults.setBool(migratedKey, true);
  if (!forwardingEnabled || env_.defaults.boolValue(explicitKey) == true || enabled_) return;
  setEnabled(true, false);
  TavrelLogSink::emit("TavrelMac:focuspark enabled — forwarding was on and focus park had never been chosen");
}

void DesktopNotificationFocusPark::evaluate() {
  requireOn(env_.mainActor);
  if (!enabled_) {
    giveBack("switched off");
    stopTimer();
    return;
  }
  if (!isForwardingArmed() || isSomebodyWatching() || isScreenLocked()) {
    giveBack("no longer wanted");
    scheduleTimer(kWaitingPollSeconds);
    return;
  }
  noteWhatHappenedWhileParked();
  std::optional<bool> atThisMac;
  const auto idle = env_.hold->secondsSinceLastInput();
  if (!isParked()) {
    atThisMac = isSomebodyAtThisMac();
    // Unknown idle time reads as somebody here: parking is never a guess.
    if (!*atThisMac && idle && *idle >= kSettleSeconds) park();
  }
  if (isParked()) {
    if (!atThisMac) atThisMac = isSomebodyAtThisMac();
    if (*atThisMac || (idle && *idle < kSettleSeconds)) giveBack("somebody is back at this Mac");
  }
  scheduleTimer(isParked() ? kParkedPollSeconds : kWaitingPollSeconds);
}

void DesktopNotificationFocusPark::noteWhatHappenedWhileParked() {
  if (!isParked()) return;
  if (env_.hold->takeKeyPress()) {
    giveBack("a key was pressed");
    return;
  }
  if (env_.hold->isParked()) return;
  const auto front = env_.hold->focusedWindow();
  parkedFrom_.reset();
  TavrelLogSink::emit("TavrelMac:focuspark let go — %@ was brought forward",
                      front && !front->name.empty() ? front->name : std::string("something"));
}

void DesktopNotificationFocusPark::park() {
  const auto front = env_.hold->focusedWindow();
  if (!front) return;
  if (front->pid == env_.hold->ownProcessID() || env_.hold->showsOwnWindow()) return;
  if (!env_.hold->park()) return;
  parkedFrom_ = front;
  const double idle = env_.hold->secondsSinceLastInput().value_or(0);
  TavrelLogSink::emit("TavrelMac:focuspark took the focus from %@ — nobody here for %.0fs", focusOwnerName(*front),
                      idle);
}

void DesktopNotificationFocusPark::giveBack(const std::string& reason) {
  requireOn(env_.mainActor);
  if (!parkedFrom_) return;
  const FocusedWindow from = *std::exchange(parkedFrom_, std::nullopt);
  if (!env_.hold->isParked()) {
    TavrelLogSink::emit("TavrelMac:focuspark let go — something else is already in front (%@)", reason);
  } else if (!env_.hold->giveTo(from.window)) {
    TavrelLogSink::emit("TavrelMac:focuspark let go — the app we took it from has quit (%@)", reason);
  } else {
    TavrelLogSink::emit("TavrelMac:focuspark gave the focus back to %@ — %@", focusOwnerName(from), reason);
  }
}

void DesktopNotificationFocusPark::stopTimer() {
  requireOn(env_.mainActor);
  timer_.cancel();
  timerInterval_.reset();
}

void DesktopNotificationFocusPark::scheduleTimer(double interval) {
  if (timerInterval_ == interval && timer_.isScheduled()) return;
  timerInterval_ = interval;
  timer_.schedule(interval, interval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->evaluate();
  });
}

}  // namespace tavrel
