#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/power/power_management.h"

namespace tavrel {

// Power management that records what is held and answers what a test set. Each operation
// answers the failure set for it, else succeeds.
class SimPowerManagement final : public PowerManagement,
                                 public std::enable_shared_from_this<SimPowerManagement> {
 public:
  enum class Operation : std::uint8_t { keepAwake, keepDisplayOn, wakeDisplay, declareNetworkClientActivity };

  std::expected<std::unique_ptr<PowerHold>, PowerFailure> keepAwake(const std::string& why) override;
  std::expected<std::unique_ptr<PowerHold>, PowerFailure> keepDisplayOn(const std::string& why) override;
  std::expected<void, PowerFailure> wakeDisplay() override;
  std::expected<void, PowerFailure> declareNetworkClientActivity(const std::string& why) override;
  std::optional<bool> isLidClosed() override;
  std::optional<bool> isOnBattery() override;
  std::optional<bool> hasInternalBattery() override;
  std::optional<bool> wakesForNetwork() override;

  void fail(Operation operation, std::optional<PowerFailure> failure);
  // The reasons of the holds alive now, of each kind.
  std::vector<std::string> awakeHolds() const;
  std::vector<std::string> displayHolds() const;
  int wakes() const;
  int declarations() const;

  std::optional<bool> lidClosed;
  std::optional<bool> onBattery;
  std::optional<bool> internalBattery;
  std::optional<bool> wakeForNetwork;

 private:
  class Hold;
  std::expected<std::unique_ptr<PowerHold>, PowerFailure> hold(Operation operation, const std::string& why);
  void drop(std::uint64_t id);

  mutable std::mutex mutex_;
  std::map<Operation, PowerFailure> failures_;
  std::map<std::uint64_t, std::pair<Operation, std::string>> holds_;
  std::uint64_t next_ = 1;
  int wakes_ = 0;
  int declarations_ = 0;
};

}  // namespace tavrel
