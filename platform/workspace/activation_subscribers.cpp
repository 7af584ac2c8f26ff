#include "platform/workspace/activation_subscribers.h"

#include <algorithm>

namespace tavrel {

WorkspaceSubscription ActivationSubscribers::subscribe(Executor& executor,
                                                       std::function<void(const RunningApplication&)> handler) {
  std::lock_guard lock(shared_->mutex);
  const std::uint64_t token = shared_->nextToken++;
  auto live = std::make_shared<std::atomic<bool>>(true);
  shared_->subscribers.push_back(
      {token, executor.weak(), std::make_shared<std::function<void(const RunningApplication&)>>(std::move(handler)),
       live});
  return WorkspaceSubscription([weak = std::weak_ptr<Shared>(shared_), token, live] {
    *live = false;
    if (auto shared = weak.lock()) {
      std::lock_guard lock(shared->mutex);
      std::erase_if(shared->subscribers, [token](const Subscriber& s) { return s.token == token; });
    }
  });
}

void ActivationSubscribers::notify(const RunningApplication& app) {
  std::lock_guard lock(shared_->mutex);
  for (const auto& subscriber : shared_->subscribers) {
    subscriber.executor.post([handler = subscriber.handler, live = subscriber.live, app] {
      if (*live) (*handler)(app);
    });
  }
}

void ActivationSubscribers::close() {
  std::lock_guard lock(shared_->mutex);
  for (auto& subscriber : shared_->subscribers) *subscriber.live = false;
  shared_->subscribers.clear();
}

}  // namespace tavrel
