#include "platform/systemevents/sim/sim_system_events.h"

namespace tavrel {

SystemEventSubscription SimSystemEvents::subscribe(SystemEvent event, Executor& executor, std::function<void()> handler) {
  if (event != SystemEvent::screenParametersChanged || !displays_) {
    return SystemEvents::subscribe(event, executor, std::move(handler));
  }
  auto shared = std::make_shared<std::function<void()>>(std::move(handler));
  auto posted = std::make_shared<SystemEventSubscription>(SystemEvents::subscribe(event, executor, [shared] { (*shared)(); }));
  auto registry = std::make_shared<DisplayChangeSubscription>(displays_->onChange(executor, [shared] { (*shared)(); }));
  return SystemEventSubscription([posted, registry] {
    posted->reset();
    registry->reset();
  });
}

}  // namespace tavrel
