#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "base/task.h"
#include "host/ports/host_client_id.h"
#include "platform/p2p/p2p.h"

namespace tavrel {

// Lets connecting clients in: the handshake, the protocol check, and the caps on clients the
// session layer has not authorised yet. It keeps the register those caps are counted on, from
// admission until the client is released.
//
// Threads: the transport's queue; every method and callback runs there.
class P2PAdmission : public std::enable_shared_from_this<P2PAdmission> {
 public:
  // An authorised client counts against neither cap.
  static constexpr std::size_t maxUnauthorizedConnections = 16;
  static constexpr std::size_t maxUnauthorizedPerPeer = 4;
  // Refusals by the caps are logged once per window; the rest are counted into the next line.
  static constexpr double refusalLogWindow = 10.0;

  struct Admitted {
    HostClientID id;
    std::shared_ptr<P2PConnection> connection;
    std::string remoteEndpointID;  // proved by the client's key
  };

  // Set once, at construction.
  struct Callbacks {
    // Whether the binding that accepted the connection still accepts clients.
    std::function<bool(std::uint64_t generation)> isAccepting;
    std::function<std::optional<HostClientID>()> allocateClientID;  // none: the host is busy
    std::function<void(const Admitted&)> onAdmitted;
  };

  P2PAdmission(SerialExecutor& queue, Callbacks callbacks);
  P2PAdmission(const P2PAdmission&) = delete;
  P2PAdmission& operator=(const P2PAdmission&) = delete;

  // Takes one incoming connection, accepted by the binding of `generation`, through to
  // onAdmitted or a close with the reason.
  void admit(std::shared_ptr<P2PIncoming> incoming, std::uint64_t generation);
  // Whether one more unauthorised connection from the peer fits under the caps.
  bool admitsUnauthorized(const std::string& remoteEndpointID, const std::string& shortID);
  void setAuthorized(HostClientID client);
  // The client ended: it no longer counts.
  void release(HostClientID client);
  // Admitted clients of the peer, authorised or not.
  std::size_t connectionsFrom(const std::string& remoteEndpointID) const;

 private:
  static Task<void> handleIncoming(std::weak_ptr<P2PAdmission> weak, std::shared_ptr<P2PIncoming> incoming,
                                   std::uint64_t generation);
  void admitChecked(const std::shared_ptr<P2PConnection>& connection, const std::string& remoteID,
                    std::uint64_t generation);

  struct Entry {
    std::string remoteEndpointID;
    bool authorized = false;
  };

  SerialExecutor& queue_;
  const Callbacks callbacks_;
  std::map<HostClientID, Entry> admitted_;
  double refusalWindowStart_ = -1e9;
  std::size_t refusalsSuppressed_ = 0;
};

}  // namespace tavrel
