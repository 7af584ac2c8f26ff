#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "base/executor.h"
#include "host/ports/presence_services.h"
#include "platform/systemevents/system_events.h"

namespace tavrel {

// The notification centres the session observes, over the platform's system events: each
// observer runs on the main actor until it is removed.
class SystemEventCenters final : public SystemNotificationCenters {
 public:
  SystemEventCenters(std::shared_ptr<SystemEvents> events, Executor& mainActor)
      : events_(std::move(events)), mainActor_(mainActor) {}
  Token addObserver(Event event, std::function<void()> handler) override;
  void removeObserver(Token token) override;

 private:
  std::shared_ptr<SystemEvents> events_;
  Executor& mainActor_;
  std::mutex lock_;
  Token next_ = 1;
  std::map<Token, SystemEventSubscription> subscriptions_;
};

}  // namespace tavrel
