#include "host/app/system_event_centers.h"

namespace tavrel {

namespace {

SystemEvent systemEvent(SystemNotificationCenters::Event event) {
  using Event = SystemNotificationCenters::Event;
  switch (event) {
    case Event::screenParametersChanged:
      return SystemEvent::screenParametersChanged;
    case Event::willSleep:
      return SystemEvent::willSleep;
    case Event::didWake:
      return SystemEvent::didWake;
    case Event::screensDidSleep:
      return SystemEvent::screensDidSleep;
    case Event::screensDidWake:
      return SystemEvent::screensDidWake;
  }
  return SystemEvent::screenParametersChanged;
}

}  // namespace

SystemNotificationCenters::Token SystemEventCenters::addObserver(Event event, std::function<void()> handler) {
  auto subscription = events_->subscribe(systemEvent(event), mainActor_, std::move(handler));
  std::lock_guard lock(lock_);
  const Token token = next_++;
  subscriptions_.emplace(token, std::move(subscription));
  return token;
}

void SystemEventCenters::removeObserver(Token token) {
  SystemEventSubscription ended;
  {
    std::lock_guard lock(lock_);
    auto found = subscriptions_.find(token);
    if (found == subscriptions_.end()) return;
    ended = std::move(found->second);
    subscriptions_.erase(found);
  }
}

}  // namespace tavrel
