#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "host/ports/host_client_id.h"

namespace tavrel {

// Each present client's media route, published by the transport that owns the client.
// Every client gets a slot when it joins, kept until it leaves: whoever sends its media
// fetches the slot once and from then on reads the current route straight from it, without
// the table's lock. A slot that outlives the client (or the table) reads as empty.
//
// Threads: join, leave, publish, clear and clearAll on the owner's queue; slot, find and
// size from any thread. The map's lock is held only inside these members, never around a
// route's own work: the owner retires what clear and leave hand back.
template <class Route>
class MediaRouteTable {
 public:
  class Slot {
   public:
    // Any thread: the route published now, or none.
    std::shared_ptr<Route> route() const {
      std::lock_guard lock(mutex_);
      return route_;
    }

   private:
    friend class MediaRouteTable;
    // The route replaced; it is released by the caller, outside the lock.
    std::shared_ptr<Route> exchange(std::shared_ptr<Route> route) {
      std::lock_guard lock(mutex_);
      route_.swap(route);
      return route;
    }
    // A lock of the slot's own, only ever contended by a publish. Not an atomic shared_ptr:
    // g++ 12's load copies the pointer under the lock bit but drops the bit with a relaxed
    // store, so the copy is not ordered before the next exchange's write (ThreadSanitizer
    // reports the pair in ReadersSeeWholeRoutesWhileTheOwnerRepublishes).
    mutable std::mutex mutex_;
    std::shared_ptr<Route> route_;
  };

  MediaRouteTable() = default;
  MediaRouteTable(const MediaRouteTable&) = delete;
  MediaRouteTable& operator=(const MediaRouteTable&) = delete;
  // Slots still held elsewhere must not keep routes past their owner.
  ~MediaRouteTable() { (void)clearAll(); }

  // The client arrived: its slot exists, empty, from now until leave().
  void join(HostClientID client) {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[client];
    if (!slot) slot = std::make_shared<Slot>();
  }
  // The client is gone: its slot is emptied and dropped. The route it held, or none.
  std::shared_ptr<Route> leave(HostClientID client) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mutex_);
      auto found = slots_.find(client);
      if (found == slots_.end()) return nullptr;
      slot = std::move(found->second);
      slots_.erase(found);
    }
    return slot->exchange(nullptr);
  }

  // The client's slot; for a client not (or no longer) present, a slot of its own that
  // stays empty.
  std::shared_ptr<const Slot> slot(HostClientID client) const {
    if (auto found = present(client)) return found;
    return std::make_shared<const Slot>();
  }
  // The client's route now, or none.
  std::shared_ptr<Route> find(HostClientID client) const {
    auto found = present(client);
    return found ? found->route() : nullptr;
  }

  // Replaces the client's route; false (and nothing kept) for a client not present. A
  // replaced route is not retired: sends already queued on it still go out.
  bool publish(HostClientID client, std::shared_ptr<Route> route) {
    auto found = present(client);
    if (!found) return false;
    (void)found->exchange(std::move(route));
    return true;
  }
  // Empties the client's slot; the route it held, or none.
  std::shared_ptr<Route> clear(HostClientID client) {
    auto found = present(client);
    return found ? found->exchange(nullptr) : nullptr;
  }
  // Empties every slot; the routes they held.
  std::vector<std::shared_ptr<Route>> clearAll() {
    std::vector<std::shared_ptr<Slot>> slots;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [client, slot] : slots_) slots.push_back(slot);
    }
    std::vector<std::shared_ptr<Route>> routes;
    for (const auto& slot : slots) {
      if (auto route = slot->exchange(nullptr)) routes.push_back(std::move(route));
    }
    return routes;
  }

  // The clients present.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }

 private:
  std::shared_ptr<Slot> present(HostClientID client) const {
    std::lock_guard lock(mutex_);
    auto found = slots_.find(client);
    return found == slots_.end() ? nullptr : found->second;
  }

  mutable std::mutex mutex_;
  std::map<HostClientID, std::shared_ptr<Slot>> slots_;
};

}  // namespace tavrel
