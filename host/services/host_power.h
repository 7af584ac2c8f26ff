#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "host/ports/desktop_services.h"
#include "platform/power/power_management.h"

namespace tavrel {

// The host's dealings with the machine's power management: it lights the display when a
// client needs to see it, keeps the display awake while a viewer watches, keeps the machine
// from idle sleep on request, tells the system that a network client is dialling in, and
// answers what the machine says of its lid and power sources. Without a platform (or where
// the platform lacks a part) each operation says once that it is not available here and
// answers as a machine without it would: nothing held, not closed, on mains, no battery,
// unknown. Main actor, but for declareIncomingDial() (any thread) and readWakeOnNetwork()
// (off it: it blocks).
class HostPower final : public HostPowerControl {
 public:
  // The platform call: declares user activity; an error text when the system refused.
  using DeclareActivity = std::function<std::expected<void, std::string>()>;

  static constexpr double minimumInterval = 5.0;

  // Without a platform call the declaration is only logged (the simulated machine has no
  // power manager).
  explicit HostPower(const Clock& clock, DeclareActivity declare = {});
  HostPower(const Clock& clock, std::shared_ptr<PowerManagement> platform);
  ~HostPower() override;

  // At most once per `minimumInterval` seconds; later calls within it do nothing.
  void declareIncomingDial();
  int declarationCount() const;

  std::optional<bool> readWakeOnNetwork() override;
  bool isClamshellClosed() const override;
  void setKeepActive(bool on) override;
  void setViewerDisplayHold(bool on) override;
  void wakeDisplay(const std::string& reason) override;
  void wakeDisplayForRemoteInput() override;
  // Whether Keep Active holds the machine awake now: false while it is off, and while it is on
  // where nothing can hold the machine awake (no power manager, no system bus).
  bool isKeepActiveHeld() const { return keepActiveHold_ != nullptr; }
  // False only on battery power.
  bool isOnACPower() const;
  bool hasInternalBattery() const;

 private:
  enum class Operation : std::uint8_t { keepActive, displayHold, wake, dial };
  static constexpr std::size_t operationCount = 4;
  // A failure that is the machine's lack of the service is said once per operation.
  bool tellUnavailableOnce(Operation operation, const char* what, const PowerFailure& failure);
  void wake(const std::string& reason, bool logSuccess);

  const Clock& clock_;
  DeclareActivity declare_;
  std::shared_ptr<PowerManagement> platform_;
  mutable std::mutex mutex_;
  std::optional<double> lastDeclaredAt_;
  int declarations_ = 0;
  std::atomic<bool> toldUnavailable_[operationCount] = {};
  std::unique_ptr<PowerHold> keepActiveHold_;
  std::unique_ptr<PowerHold> viewerAwakeHold_;
  std::unique_ptr<PowerHold> viewerDisplayHold_;
  bool viewerDisplayHeld_ = false;
};

}  // namespace tavrel
