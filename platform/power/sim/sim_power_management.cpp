#include "platform/power/sim/sim_power_management.h"

namespace tavrel {

class SimPowerManagement::Hold final : public PowerHold {
 public:
  Hold(std::weak_ptr<SimPowerManagement> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
  ~Hold() override {
    if (auto owner = owner_.lock()) owner->drop(id_);
  }

 private:
  std::weak_ptr<SimPowerManagement> owner_;
  std::uint64_t id_;
};

std::expected<std::unique_ptr<PowerHold>, PowerFailure> SimPowerManagement::hold(Operation operation,
                                                                                const std::string& why) {
  std::lock_guard lock(mutex_);
  if (const auto failure = failures_.find(operation); failure != failures_.end()) {
    return std::unexpected(failure->second);
  }
  const auto id = next_++;
  holds_[id] = {operation, why};
  return std::make_unique<Hold>(weak_from_this(), id);
}

void SimPowerManagement::drop(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  holds_.erase(id);
}

std::expected<std::unique_ptr<PowerHold>, PowerFailure> SimPowerManagement::keepAwake(const std::string& why) {
  return hold(Operation::keepAwake, why);
}

std::expected<std::unique_ptr<PowerHold>, PowerFailure> SimPowerManagement::keepDisplayOn(const std::string& why) {
  return hold(Operation::keepDisplayOn, why);
}

std::expected<void, PowerFailure> SimPowerManagement::wakeDisplay() {
  std::lock_guard lock(mutex_);
  if (const auto failure = failures_.find(Operation::wakeDisplay); failure != failures_.end()) {
    return std::unexpected(failure->second);
  }
  ++wakes_;
  return {};
}

std::expected<void, PowerFailure> SimPowerManagement::declareNetworkClientActivity(const std::string&) {
  std::lock_guard lock(mutex_);
  if (const auto failure = failures_.find(Operation::declareNetworkClientActivity); failure != failures_.end()) {
    return std::unexpected(failure->second);
  }
  ++declarations_;
  return {};
}

std::optional<bool> SimPowerManagement::isLidClosed() {
  std::lock_guard lock(mutex_);
  return lidClosed;
}

std::optional<bool> SimPowerManagement::isOnBattery() {
  std::lock_guard lock(mutex_);
  return onBattery;
}

std::optional<bool> SimPowerManagement::hasInternalBattery() {
  std::lock_guard lock(mutex_);
  return internalBattery;
}

std::optional<bool> SimPowerManagement::wakesForNetwork() {
  std::lock_guard lock(mutex_);
  return wakeForNetwork;
}

void SimPowerManagement::fail(Operation operation, std::optional<PowerFailure> failure) {
  std::lock_guard lock(mutex_);
  if (failure) {
    failures_[operation] = *failure;
  } else {
    failures_.erase(operation);
  }
}

std::vector<std::string> SimPowerManagement::awakeHolds() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, entry] : holds_) {
    if (entry.first == Operation::keepAwake) out.push_back(entry.second);
  }
  return out;
}

std::vector<std::string> SimPowerManagement::displayHolds() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, entry] : holds_) {
    if (entry.first == Operation::keepDisplayOn) out.push_back(entry.second);
  }
  return out;
}

int SimPowerManagement::wakes() const {
  std::lock_guard lock(mutex_);
  return wakes_;
}

int SimPowerManagement::declarations() const {
  std::lock_guard lock(mutex_);
  return declarations_;
}

}  // namespace tavrel
