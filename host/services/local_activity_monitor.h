#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "base/executor.h"
#include "base/timer.h"
#include "host/ports/presence_services.h"
#include "platform/presence/local_input_watch.h"

namespace tavrel {

// Notices somebody using this computer in person, through a listen-only watch of its input:
// a key press, a click, a scroll, the pointer travelling 60 points, or any input where the
// watch cannot tell which (a pointer nudged counts there). The host's own
// injected input is told apart by the watch and never counts. It keeps the time of the last
// such use and, while its owner wants to know, announces an arrival once per burst: further
// use before the announcement was delivered announces nothing. A statistics line is logged
// every second while something happens, else every 10 seconds. Main actor.
class LocalActivityMonitor final : public HostLocalActivityMonitor,
                                   public std::enable_shared_from_this<LocalActivityMonitor> {
 public:
  static constexpr double travelThreshold = 60.0;

  static std::shared_ptr<LocalActivityMonitor> make(Executor& main, std::shared_ptr<LocalInputWatch> watch);

  std::optional<double> lastLocalUseAt() const override;
  bool hasTap() const override;
  bool arm() override;
  void disarm() override;
  void withTap(std::function<void(bool enabled)> body) override;

  // After arming: logs the watch found stopped (false); nothing for true.
  void noteTapReenabled(std::optional<bool> state);

 private:
  LocalActivityMonitor(Executor& main, std::shared_ptr<LocalInputWatch> watch)
      : main_(main), watch_(std::move(watch)), heartbeat_(main) {}
  void handle(const std::vector<LocalInputEvent>& batch);
  void noteLocal(const LocalInputEvent& event);
  void announce(const char* reason);
  // The watch's state on the main actor, a turn later: true while it runs, none once it lost
  // its source; the body is dropped when the monitor was disarmed or re-armed meanwhile.
  void queryWatch(std::function<void(std::optional<bool>)> body);
  void tick();
  void statistics(std::optional<bool> state);

  Executor& main_;
  std::shared_ptr<LocalInputWatch> watch_;
  RepeatingTimer heartbeat_;
  bool armed_ = false;
  std::optional<double> lastLocalUseAt_;
  std::uint64_t generation_ = 0;
  bool arrivalPending_ = false;
  std::int64_t localSeen_ = 0;
  std::int64_t injectedSeen_ = 0;
  bool lastLoggedEnabled_ = true;
  bool lastLoggedWaiting_ = false;
  double lastHeartbeatLog_ = -std::numeric_limits<double>::infinity();
  std::optional<std::uint64_t> reportedInvalidGeneration_;
  double travel_ = 0;
  bool heartbeatQueryInFlight_ = false;
};

}  // namespace tavrel
