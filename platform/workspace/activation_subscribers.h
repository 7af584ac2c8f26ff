#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/executor.h"
#include "platform/workspace/workspace.h"

namespace tavrel {

// The activation subscribers of a workspace backend: each handler runs on its own executor,
// never after its subscription ended or the list was closed. Safe from any thread.
class ActivationSubscribers {
 public:
  ActivationSubscribers() = default;
  ~ActivationSubscribers() { close(); }
  ActivationSubscribers(const ActivationSubscribers&) = delete;
  ActivationSubscribers& operator=(const ActivationSubscribers&) = delete;

  WorkspaceSubscription subscribe(Executor& executor, std::function<void(const RunningApplication&)> handler);
  // Posts `app` to every subscriber's executor.
  void notify(const RunningApplication& app);
  // Ends every subscription: handlers already posted do not run.
  void close();

 private:
  struct Subscriber {
    std::uint64_t token;
    WeakExecutor executor;
    std::shared_ptr<std::function<void(const RunningApplication&)>> handler;
    std::shared_ptr<std::atomic<bool>> live;
  };
  // Shared with the subscriptions, which may outlive the backend.
  struct Shared {
    std::mutex mutex;
    std::vector<Subscriber> subscribers;
    std::uint64_t nextToken = 1;
  };

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tavrel
