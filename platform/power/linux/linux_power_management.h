#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/power/power_management.h"

struct sd_bus;
typedef struct _XDisplay Display;

namespace tavrel {

// Power management of a Linux desktop:
// - the machine kept awake: a logind inhibitor of "sleep:idle" in block mode, with the reason
//   as its "why", held as the descriptor logind hands out (closing it lets go; so does this
//   process ending);
// - the display kept on: the X screen saver suspended (which also stops DPMS from powering
//   the monitors down) and, where the desktop runs one, its screen saver inhibited on the
//   session bus; both end with this process too;
// - the display lit: DPMS forced on and the screen saver reset on X, and the desktop's screen
//   saver told of user activity;
// - a network client dialling in: a "sleep:idle" inhibitor kept for 30 seconds;
// - lid and power sources from UPower, wake for network from the interfaces' Wake-on-LAN.
// Whatever of it the machine lacks answers as unavailable.
class LinuxPowerManagement final : public PowerManagement {
 public:
  static constexpr double dialHoldSeconds = 30.0;

  static std::shared_ptr<LinuxPowerManagement> make(const PowerManagementOptions& options);
  ~LinuxPowerManagement() override;

  std::expected<std::unique_ptr<PowerHold>, PowerFailure> keepAwake(const std::string& why) override;
  std::expected<std::unique_ptr<PowerHold>, PowerFailure> keepDisplayOn(const std::string& why) override;
  std::expected<void, PowerFailure> wakeDisplay() override;
  std::expected<void, PowerFailure> declareNetworkClientActivity(const std::string& why) override;
  std::optional<bool> isLidClosed() override;
  std::optional<bool> isOnBattery() override;
  std::optional<bool> hasInternalBattery() override;
  std::optional<bool> wakesForNetwork() override;

 private:
  struct Connections;
  class InhibitorHold;
  class DisplayHold;

  explicit LinuxPowerManagement(std::shared_ptr<Connections> connections);
  void expireDials();

  std::shared_ptr<Connections> connections_;
  std::mutex dialMutex_;
  std::condition_variable dialChanged_;
  std::unique_ptr<PowerHold> dial_;
  double dialUntil_ = 0;
  bool stopping_ = false;
  std::thread dialExpiry_;
};

}  // namespace tavrel
