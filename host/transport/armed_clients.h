#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/protocol/lan_session_crypto.h"
#include "host/ports/host_client_id.h"
#include "platform/net/tcp_connection.h"

namespace tavrel {

// The clients whose LAN session is armed, each with the control connection and the keys it
// was armed with: written by the network queue, read by the session layer and the file-lane
// host from any thread. Its lock is held only inside these members.
class ArmedClients {
 public:
  void arm(HostClientID client, const std::shared_ptr<TcpConnection>& control,
           const std::shared_ptr<LANSessionCrypto>& keys) {
    std::lock_guard lock(mutex_);
    clients_[client] = Session{control, keys};
  }
  void disarm(HostClientID client) {
    std::lock_guard lock(mutex_);
    clients_.erase(client);
  }
  bool contains(HostClientID client) const {
    std::lock_guard lock(mutex_);
    return clients_.contains(client);
  }
  // Whether the client is armed on this very connection with these very keys. Both are held
  // alive by the caller, so an address cannot have been reused by another object.
  bool isArmedWith(HostClientID client, const std::shared_ptr<TcpConnection>& control,
                   const std::shared_ptr<LANSessionCrypto>& keys) const {
    if (!control || !keys) return false;
    std::lock_guard lock(mutex_);
    auto found = clients_.find(client);
    return found != clients_.end() && found->second.control.lock() == control && found->second.keys.lock() == keys;
  }
  std::set<HostClientID> snapshot() const {
    std::lock_guard lock(mutex_);
    std::set<HostClientID> ids;
    for (const auto& [id, session] : clients_) ids.insert(id);
    return ids;
  }

 private:
  // Held weakly: the record owns the connection and the channel owns the keys.
  struct Session {
    std::weak_ptr<TcpConnection> control;
    std::weak_ptr<LANSessionCrypto> keys;
  };
  mutable std::mutex mutex_;
  std::map<HostClientID, Session> clients_;
};

}  // namespace tavrel
