#include "host/services/local_activity_monitor.h"

#include <cstdio>
#include <string>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

std::shared_ptr<LocalActivityMonitor> LocalActivityMonitor::make(Executor& main,
                                                                 std::shared_ptr<LocalInputWatch> watch) {
  return std::shared_ptr<LocalActivityMonitor>(new LocalActivityMonitor(main, std::move(watch)));
}

std::optional<double> LocalActivityMonitor::lastLocalUseAt() const {
  requireOn(main_);
  return lastLocalUseAt_;
}

bool LocalActivityMonitor::hasTap() const {
  requireOn(main_);
  return armed_;
}

bool LocalActivityMonitor::arm() {
  requireOn(main_);
  if (armed_) return true;
  const std::weak_ptr<LocalActivityMonitor> weak = weak_from_this();
  auto started = watch_->start(main_, [weak](const std::vector<LocalInputEvent>& batch) {
    if (auto self = weak.lock()) self->handle(batch);
  });
  if (!started) {
    TavrelLogSink::emit("TavrelMac:localactivity tapCreate failed — %@", started.error());
    return false;
  }
  armed_ = true;
  ++generation_;
  travel_ = 0;
  localSeen_ = 0;
  injectedSeen_ = 0;
  lastHeartbeatLog_ = -std::numeric_limits<double>::infinity();
  heartbeatQueryInFlight_ = false;
  heartbeat_.schedule(1.0, 1.0, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
  if (wantsArrival && wantsArrival()) {
    TavrelLogSink::emit("TavrelMac:localactivity armed — watching for someone at this Mac");
  } else {
    TavrelLogSink::emit("TavrelMac:localactivity armed — presence only");
  }
  return true;
}

void LocalActivityMonitor::disarm() {
  requireOn(main_);
  if (!armed_) return;
  watch_->stop();
  armed_ = false;
  heartbeat_.cancel();
  heartbeatQueryInFlight_ = false;
  travel_ = 0;
  localSeen_ = 0;
  injectedSeen_ = 0;
  TavrelLogSink::emit("TavrelMac:localactivity disarmed");
}

void LocalActivityMonitor::withTap(std::function<void(bool enabled)> body) {
  requireOn(main_);
  queryWatch([body = std::move(body)](std::optional<bool> state) {
    if (state && body) body(*state);
  });
}

void LocalActivityMonitor::noteTapReenabled(std::optional<bool> state) {
  requireOn(main_);
  if (state != false) return;
  TavrelLogSink::emit("TavrelMac:localactivity tap was DISABLED — re-enabled (local=%d injected=%d travel=%.0f)",
                      localSeen_, injectedSeen_, travel_);
}

void LocalActivityMonitor::queryWatch(std::function<void(std::optional<bool>)> body) {
  if (!armed_) return;
  const auto generation = generation_;
  const std::weak_ptr<LocalActivityMonitor> weak = weak_from_this();
  main_.post([weak, generation, body = std::move(body)] {
    const auto self = weak.lock();
    if (!self || !self->armed_ || self->generation_ != generation) return;
    body(self->watch_->isAlive() ? std::optional<bool>(true) : std::nullopt);
  });
}

void LocalActivityMonitor::handle(const std::vector<LocalInputEvent>& batch) {
  requireOn(main_);
  for (const auto& event : batch) {
    if (!armed_) return;
    if (event.injected) {
      ++injectedSeen_;
    } else {
      noteLocal(event);
    }
  }
}

void LocalActivityMonitor::noteLocal(const LocalInputEvent& event) {
  ++localSeen_;
  const char* reason = nullptr;
  switch (event.kind) {
    case LocalInputKind::buttonDown:
      reason = "clicked";
      break;
    case LocalInputKind::pointerMoved:
      travel_ += event.travel;
      if (travel_ >= travelThreshold) reason = "pointer moved";
      break;
    case LocalInputKind::keyDown:
      reason = "key pressed";
      break;
    case LocalInputKind::scrolled:
      reason = "scrolled";
      break;
    case LocalInputKind::used:
      reason = "input seen";
      break;
  }
  if (!reason) return;
  lastLocalUseAt_ = main_.clock().wallNow();
  travel_ = 0;
  if (!arrivalPending_ && wantsArrival && wantsArrival()) announce(reason);
}

void LocalActivityMonitor::announce(const char* reason) {
  arrivalPending_ = true;
  TavrelLogSink::emit("TavrelMac:localactivity someone is at this Mac — %@", std::string(reason));
  main_.post([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->arrivalPending_ = false;
    if (self->onLocalActivity) self->onLocalActivity();
  });
}

void LocalActivityMonitor::tick() {
  if (!armed_ || heartbeatQueryInFlight_) return;
  heartbeatQueryInFlight_ = true;
  queryWatch([weak = weak_from_this()](std::optional<bool> state) {
    if (auto self = weak.lock()) self->statistics(state);
  });
}

void LocalActivityMonitor::statistics(std::optional<bool> state) {
  heartbeatQueryInFlight_ = false;
  if (!state) {
    if (reportedInvalidGeneration_ != generation_) {
      reportedInvalidGeneration_ = generation_;
      TavrelLogSink::emit(
          "TavrelMac:localactivity tap's port is invalid — not retired here; nothing is being watched");
    }
    return;
  }
  const bool enabled = *state;
  const bool waiting = wantsArrival && wantsArrival();
  const bool changed =
      localSeen_ > 0 || injectedSeen_ > 0 || enabled != lastLoggedEnabled_ || waiting != lastLoggedWaiting_;
  const double now = main_.clock().monotonicNow();
  if (!changed && now - lastHeartbeatLog_ < 10.0) return;
  lastLoggedEnabled_ = enabled;
  lastLoggedWaiting_ = waiting;
  lastHeartbeatLog_ = now;
  std::string last = "never";
  if (lastLocalUseAt_) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0fs", main_.clock().wallNow() - *lastLocalUseAt_);
    last = text;
  }
  TavrelLogSink::emit("TavrelMac:localactivity 1s enabled=%d waiting=%d local=%d injected=%d travel=%.0f/%.0f last=%@",
                      enabled ? 1 : 0, waiting ? 1 : 0, localSeen_, injectedSeen_, travel_, travelThreshold, last);
  localSeen_ = 0;
  injectedSeen_ = 0;
}

}  // namespace tavrel
