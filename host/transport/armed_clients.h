#pragma once

#include <mutex>
#include <set>

#include "host/session/host_client_id.h"

namespace tavrel {

// The clients whose LAN session is armed: written by the network queue, read by the session
// layer from any thread. Its lock is held only inside these members.
class ArmedClients {
 public:
  void set(HostClientID client, bool armed) {
    std::lock_guard lock(mutex_);
    if (armed) {
      clients_.insert(client);
    } else {
      clients_.erase(client);
    }
  }
  bool contains(HostClientID client) const {
    std::lock_guard lock(mutex_);
    return clients_.contains(client);
  }
  std::set<HostClientID> snapshot() const {
    std::lock_guard lock(mutex_);
    return clients_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<HostClientID> clients_;
};

}  // namespace tavrel
