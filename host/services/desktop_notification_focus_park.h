#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "base/timer.h"
#include "host/ports/presence_services.h"
#include "platform/presence/focus_hold.h"

namespace tavrel {

class UserDefaults;

// While forwarding is armed and nobody is at this computer, parks the keyboard focus in a
// window of ours, so the program that had it (chat and mail programs keep their notifications
// back while focused) sends them and they reach the phones; gives the focus back when somebody
// returns or the reasons end, and lets go when something else comes forward. The desktop
// reports key presses in the parking window and a focus taken from it only when asked, so a
// tick while parked looks for both. Main actor.
class DesktopNotificationFocusPark final : public HostNotificationFocusPark,
                                           public std::enable_shared_from_this<DesktopNotificationFocusPark> {
 public:
  static constexpr const char* enabledKey = "quolm.tavrel.notificationForwarding.focusPark";
  static constexpr const char* explicitKey = "quolm.tavrel.notificationForwarding.focusParkExplicit";
  static constexpr const char* migratedKey = "quolm.tavrel.notificationForwarding.focusParkMigrated";

  struct Environment {
    Executor& mainActor;
    // Outlives the park.
    UserDefaults& defaults;
    std::shared_ptr<FocusHold> hold;
  };
  static std::shared_ptr<DesktopNotificationFocusPark> make(Environment environment);

  bool isEnabled() const override { return enabled_; }
  void setEnabled(bool enabled, bool isExplicit) override;
  void migrateIfNeeded(bool forwardingEnabled) override;
  void evaluate() override;
  void giveBack(const std::string& reason) override;
  void stopTimer() override;

  bool isParked() const { return parkedFrom_.has_value(); }
  // The re-evaluation interval in force; none while off.
  std::optional<double> timerInterval() const { return timerInterval_; }

 private:
  explicit DesktopNotificationFocusPark(Environment environment);
  void park();
  // Ends the park on what the desktop's monitors would have reported since the last tick.
  void noteWhatHappenedWhileParked();
  void scheduleTimer(double interval);

  Environment env_;
  bool enabled_ = false;
  std::optional<FocusedWindow> parkedFrom_;
  RepeatingTimer timer_;
  std::optional<double> timerInterval_;
};

}  // namespace tavrel
