#pragma once

#include <memory>

#include "platform/display/display_registry.h"
#include "platform/systemevents/system_events.h"

namespace tavrel {

// Announcements a test makes with post(). Given a display registry (a simulated one, usually),
// its change notices are screen-parameter changes too, as on a real desktop.
class SimSystemEvents final : public SystemEvents {
 public:
  explicit SimSystemEvents(std::shared_ptr<DisplayRegistry> displays = nullptr) : displays_(std::move(displays)) {}

  SystemEventSubscription subscribe(SystemEvent event, Executor& executor, std::function<void()> handler) override;
  void post(SystemEvent event) { notify(event); }

 private:
  std::shared_ptr<DisplayRegistry> displays_;
};

}  // namespace tavrel
