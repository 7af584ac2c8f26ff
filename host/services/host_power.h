#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"

namespace tavrel {

// Tells the system's power manager that network clients are active, so that the machine does
// not go idle-sleep under a client that just dialled in.
class HostPower {
 public:
  // The platform call: declares user activity; an error text when the system refused.
  using DeclareActivity = std::function<std::expected<void, std::string>()>;

  static constexpr double minimumInterval = 5.0;

  // Without a platform call the declaration is only logged (the simulated machine has no
  // power manager).
  explicit HostPower(const Clock& clock, DeclareActivity declare = {});

  // At most once per `minimumInterval` seconds; later calls within it do nothing.
  void declareIncomingDial();

  int declarationCount() const;

 private:
  const Clock& clock_;
  DeclareActivity declare_;
  mutable std::mutex mutex_;
  std::optional<double> lastDeclaredAt_;
  int declarations_ = 0;
};

}  // namespace tavrel
