#include "host/services/host_power.h"

#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

HostPower::HostPower(const Clock& clock, DeclareActivity declare) : clock_(clock), declare_(std::move(declare)) {}

void HostPower::declareIncomingDial() {
  const double now = clock_.monotonicNow();
  {
    std::lock_guard lock(mutex_);
    if (lastDeclaredAt_ && now - *lastDeclaredAt_ < minimumInterval) return;
    lastDeclaredAt_ = now;
    ++declarations_;
  }
  if (!declare_) {
    TavrelLogSink::emit("TavrelMac: power — incoming dial noted (no power manager)");
    return;
  }
  if (auto result = declare_(); !result) {
    TavrelLogSink::emit("TavrelMac: power — declaring incoming dial failed: %@", result.error());
    return;
  }
  TavrelLogSink::emit("TavrelMac: power — incoming dial declared");
}

int HostPower::declarationCount() const {
  std::lock_guard lock(mutex_);
  return declarations_;
}

}  // namespace tavrel
