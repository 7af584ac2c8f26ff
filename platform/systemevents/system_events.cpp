#include "platform/systemevents/system_events.h"

#include <algorithm>

#include "platform/systemevents/linux/linux_system_events.h"
#include "platform/systemevents/sim/sim_system_events.h"

namespace tavrel {

std::string_view describe(SystemEvent event) {
  switch (event) {
    case SystemEvent::screenParametersChanged:
      return "screen parameters changed";
    case SystemEvent::willSleep:
      return "will sleep";
    case SystemEvent::didWake:
      return "did wake";
    case SystemEvent::screensDidSleep:
      return "screens did sleep";
    case SystemEvent::screensDidWake:
      return "screens did wake";
  }
  return "unknown";
}

SystemEventSubscription& SystemEventSubscription::operator=(SystemEventSubscription&& other) noexcept {
  if (this != &other) {
    reset();
    end_ = std::exchange(other.end_, nullptr);
  }
  return *this;
}

void SystemEventSubscription::reset() {
  if (auto end = std::exchange(end_, nullptr)) end();
}

SystemEvents::~SystemEvents() {
  std::lock_guard lock(subscribers_->mutex);
  for (auto& subscriber : subscribers_->list) *subscriber.live = false;
  subscribers_->list.clear();
}

SystemEventSubscription SystemEvents::subscribe(SystemEvent event, Executor& executor, std::function<void()> handler) {
  std::lock_guard lock(subscribers_->mutex);
  const std::uint64_t token = subscribers_->next++;
  auto live = std::make_shared<std::atomic<bool>>(true);
  subscribers_->list.push_back(
      {token, event, executor.weak(), std::make_shared<std::function<void()>>(std::move(handler)), live});
  return SystemEventSubscription([weak = std::weak_ptr<Subscribers>(subscribers_), token, live] {
    *live = false;
    if (auto subscribers = weak.lock()) {
      std::lock_guard lock(subscribers->mutex);
      std::erase_if(subscribers->list, [token](const Subscriber& s) { return s.token == token; });
    }
  });
}

void SystemEvents::notify(SystemEvent event) {
  std::lock_guard lock(subscribers_->mutex);
  for (const auto& subscriber : subscribers_->list) {
    if (subscriber.event != event) continue;
    subscriber.executor.post([handler = subscriber.handler, live = subscriber.live] {
      if (*live) (*handler)();
    });
  }
}

std::shared_ptr<SystemEvents> makeSystemEvents(SystemEventsKind kind, std::shared_ptr<DisplayRegistry> displays,
                                               const std::string& xDisplayName) {
  if (kind == SystemEventsKind::real && displays) {
    LinuxSystemEvents::Options options;
    options.displays = std::move(displays);
    options.xDisplayName = xDisplayName;
    return LinuxSystemEvents::make(std::move(options));
  }
  return std::make_shared<SimSystemEvents>(std::move(displays));
}

}  // namespace tavrel
