#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "host/ports/host_client_id.h"
#include "host/transport/media_route.h"

namespace tavrel {

// The published media route of each client: replaced and cleared on the network queue,
// looked up from any thread by whoever sends media. Its lock is held only inside these
// members; a route is retired outside it.
class MediaRouteTable {
 public:
  std::shared_ptr<MediaRoute> find(HostClientID client) const {
    std::lock_guard lock(mutex_);
    auto found = routes_.find(client);
    return found == routes_.end() ? nullptr : found->second;
  }
  // A replaced route is not retired: sends already queued on it still go out.
  void publish(HostClientID client, std::shared_ptr<MediaRoute> route) {
    std::shared_ptr<MediaRoute> replaced;
    {
      std::lock_guard lock(mutex_);
      replaced = std::exchange(routes_[client], std::move(route));
    }
  }
  // The removed route, retired; null when the client had none.
  std::shared_ptr<MediaRoute> clear(HostClientID client) {
    std::shared_ptr<MediaRoute> removed;
    {
      std::lock_guard lock(mutex_);
      auto found = routes_.find(client);
      if (found == routes_.end()) return nullptr;
      removed = std::move(found->second);
      routes_.erase(found);
    }
    removed->retire();
    return removed;
  }

 private:
  mutable std::mutex mutex_;
  std::map<HostClientID, std::shared_ptr<MediaRoute>> routes_;
};

}  // namespace tavrel
