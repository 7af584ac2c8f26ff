#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/secret_bytes.h"
#include "base/executor.h"
#include "base/task.h"
#include "base/timer.h"
#include "core/models/connection_state.h"
#include "core/protocol/tavrel_p2p_constants.h"
#include "host/ports/remote_path_records.h"
#include "platform/p2p/p2p.h"

namespace tavrel {

// The host's peer-to-peer endpoint: binds it with the node secret, the relay map and the UDP
// ports it bound last time, restarts it with a back-off when the bind or the accept loop
// fails, publishes the connection ticket, and watches whether the home relay is reached.
// Each connection it accepts is handed on with the generation of the binding that took it.
//
// Threads: the transport's queue; every method and callback runs there. The binding and accept
// tasks run on it as steps between its other work and find the binding again through a weak
// reference after every wait.
class P2PEndpointBinding : public std::enable_shared_from_this<P2PEndpointBinding> {
 public:
  static constexpr std::string_view boundSocketsKey = "P2PBoundSockets";

  // What the binding needs from its surroundings. Each function is called on the queue.
  struct Environment {
    QueueFactory* queues = nullptr;
    std::shared_ptr<P2PNetwork> network;
    // The node's 32-byte secret, or why it cannot be had.
    std::function<std::expected<crypto::SecretBytes, std::string>()> loadNodeSecret;
    // The relays, with their access token (never logged).
    std::function<std::vector<RelayEndpoint>()> relays;
    // The sockets remembered under "P2PBoundSockets" (empty when none), and their store.
    std::function<std::vector<std::string>()> loadBoundSockets;
    std::function<void(const std::vector<std::string>&)> storeBoundSockets;
  };

  // Set once, at construction; each may be empty.
  struct Callbacks {
    // Advertising once a bind is adopted, failed when a bind or the accept loop fails,
    // disconnected when stopped.
    std::function<void(ConnectionState)> onStateChange;
    std::function<void(std::shared_ptr<P2PIncoming>, std::uint64_t generation)> onIncoming;
    // The endpoint is about to go (stop or restart): every client on it ends with the reason.
    std::function<void(const std::string& reason)> onClientsEnd;
    std::function<void(const std::string& ticket, const std::optional<std::string>& pathHint)> onTicketUpdated;
    std::function<void(const std::vector<std::string>&)> onHomeRelaysChanged;
    std::function<void(RelayReach)> onRelayReachChanged;
  };

  // Binds with the base preset plus one socket per remembered address; an address the
  // builder refuses is logged and skipped.
  class RememberedPortsPreset final : public P2PPreset {
   public:
    RememberedPortsPreset(std::shared_ptr<const P2PPreset> base, std::vector<std::string> addresses)
        : base(std::move(base)), addresses(std::move(addresses)) {}
    void apply(P2PEndpointBuilder& builder) const override;

    const std::shared_ptr<const P2PPreset> base;
    const std::vector<std::string> addresses;
  };

  // The binding shares its queue: a callback it makes may end the transport that made the
  // queue (on the queue itself), and the binding's task goes on after it.
  P2PEndpointBinding(std::shared_ptr<SerialExecutor> queue, Environment environment, Callbacks callbacks);
  ~P2PEndpointBinding();
  P2PEndpointBinding(const P2PEndpointBinding&) = delete;
  P2PEndpointBinding& operator=(const P2PEndpointBinding&) = delete;

  void start();
  void stop();
  void recheckRelay(const std::string& reason);

  bool accepting() const;
  // Whether the binding of `generation` is still the one accepting clients.
  bool isAccepting(std::uint64_t generation) const;
  const std::shared_ptr<P2PEndpoint>& endpoint() const;
  const std::optional<std::string>& localEndpointID() const;
  RelayReach relayReach() const;

 private:
  // Binding and restart.
  static Task<void> bindEndpoint(std::weak_ptr<P2PEndpointBinding> weak, std::uint64_t generation);
  static Task<void> closeThenBind(std::weak_ptr<P2PEndpointBinding> weak, std::shared_ptr<P2PEndpoint> old,
                                  std::uint64_t generation);
  static Task<void> acceptLoop(std::weak_ptr<P2PEndpointBinding> weak, std::shared_ptr<P2PEndpoint> endpoint,
                               std::uint64_t generation);
  P2PResult<P2PRelayMode> customRelayMode() const;
  void rememberBoundSockets(const P2PEndpoint& endpoint, std::string_view source);
  bool adoptEndpoint(std::shared_ptr<P2PEndpoint> endpoint, std::string endpointID, std::uint64_t generation);
  void bindFailed(std::uint64_t generation, const std::string& error);
  void acceptLoopEnded();
  void scheduleRestart(const std::string& reason);
  void performRestart();
  void setState(ConnectionState state);

  // Ticket and relay watch.
  static Task<void> directOnlyDeadline(std::weak_ptr<P2PEndpointBinding> weak, std::shared_ptr<P2PEndpoint> endpoint);
  static Task<void> onlineWatch(std::weak_ptr<P2PEndpointBinding> weak, std::shared_ptr<P2PEndpoint> endpoint,
                                bool recheck);
  void startRelayWatch();
  void relayWatchExpired(std::uint64_t generation);
  void publishDirectOnlyTicketIfNeeded(const std::shared_ptr<P2PEndpoint>& endpoint);
  void endpointOnline(const std::shared_ptr<P2PEndpoint>& endpoint);
  void setRelayReach(RelayReach reach);
  // Reports the home relay's refusal of this host's token, once; false when it refused nothing.
  bool noteRelayRefusal();
  void publishTicket(const std::shared_ptr<P2PEndpoint>& endpoint);
  void startTicketRefresh(const std::shared_ptr<P2PEndpoint>& endpoint);
  void relayRecheckExpired(const std::shared_ptr<P2PEndpoint>& endpoint, std::uint64_t token,
                           const std::string& reason);
  void relayRecheckAnswered(const std::shared_ptr<P2PEndpoint>& endpoint);
  void resetRelayTracking();

  const std::shared_ptr<SerialExecutor> queueOwner_;
  SerialExecutor& queue_;
  const Environment environment_;
  const Callbacks callbacks_;

  std::shared_ptr<P2PEndpoint> endpoint_;
  std::optional<std::string> localEndpointID_;
  bool shouldAccept_ = false;
  TaskHandle acceptTask_;
  std::uint64_t acceptGeneration_ = 0;
  std::int64_t restartAttempt_ = 0;
  TimerHandle restartWorkItem_;

  std::unique_ptr<RepeatingTimer> ticketRefreshTimer_;
  RelayReach relayReach_ = RelayReach::waiting;
  std::uint64_t bindingGeneration_ = 0;
  std::shared_ptr<P2PEndpoint> relayRecheckEndpoint_;
  std::uint64_t relayRecheckToken_ = 0;
  std::vector<std::string> homeRelays_;
  bool hasPublishedTicket_ = false;
  std::optional<std::string> lastTicketRelay_;
};

}  // namespace tavrel
