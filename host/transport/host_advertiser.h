#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "platform/net/service_advertiser.h"
#include "platform/net/socket_factory.h"
#include "platform/net/tcp_connection.h"
#include "platform/net/tcp_listener.h"

namespace tavrel {

// The host's control listener and its DNS-SD advertisement: starts the listener, advertises
// its port under the host's display name with the "eid" and "pair" TXT values, and restarts
// a failed listener with a backoff of 0.5, 1, 2, 4 and then 5 s while hosting is wanted.
// Accepted connections and the listener's ups and downs are reported through the callbacks.
//
// Threads: it owns no queue; everything runs on the one it is given (the network queue),
// where the advertiser's events are delivered too. Only port() may be read from any thread.
class HostAdvertiser : public std::enable_shared_from_this<HostAdvertiser> {
 public:
  struct Environment {
    SerialExecutor* queue = nullptr;  // the network queue; outlives this
    SocketFactory* sockets = nullptr;
    // The address the listener binds: empty for every interface.
    std::string listenHost;
    // Makes the DNS-SD advertiser; its events are delivered on the given executor. Without
    // one (or when it makes none) the simulated advertiser is used.
    std::function<std::unique_ptr<ServiceAdvertiser>(Executor& events)> makeAdvertiser;
    // The custom host display name the session service keeps.
    std::function<std::optional<std::string>()> customHostDisplayName;
    std::function<std::string()> localMacName;
    // The port a client was last told (0: none). A person who typed it once expects it to
    // hold, so a listener asks for it first and lets the system pick only when it is taken.
    std::uint16_t preferredPort = 0;
    // Each port a listener took, on the queue: the next start can ask for it again.
    std::function<void(std::uint16_t)> onPortChosen;
  };

  // Set once, before start(); each runs on the queue.
  struct Callbacks {
    std::function<void(std::shared_ptr<TcpConnection>)> onConnection;
    // A listener was started or became ready: the published state may have changed.
    std::function<void()> onListening;
    // The listener failed and is gone; a restart is scheduled right after, while wanted.
    std::function<void(const std::string& reason)> onFailed;
  };

  static std::shared_ptr<HostAdvertiser> make(Environment environment);
  ~HostAdvertiser();
  HostAdvertiser(const HostAdvertiser&) = delete;
  HostAdvertiser& operator=(const HostAdvertiser&) = delete;

  void setCallbacks(Callbacks callbacks);

  // Queue only, from here on.
  // Hosting is wanted: a fresh listener, and the advertisement with it.
  void start();
  // Hosting is no longer wanted: no further restarts. The listener stays until cancelListener().
  void stop();
  void cancelListener();
  // Advertises again with the current values (starting a listener if none runs).
  void refresh();
  void setEndpointID(std::optional<std::string> endpointID);
  void setPairingArmed(bool armed);
  // Schedules a restart when hosting is wanted and no listener runs.
  void restartIfDown(const std::string& reason);

  bool isWanted() const { return shouldAdvertise_; }
  bool hasListener() const { return listener_ != nullptr; }

  // The listener's port while one runs, else 0. Any thread.
  std::uint16_t port() const { return port_.load(); }
  ServiceAdvertiser& serviceAdvertiser() { return *advertiser_; }

 private:
  explicit HostAdvertiser(Environment environment);
  void setUp();

  void startListener();
  ServiceAdvertisement makeBonjourService(std::uint16_t port) const;
  std::string bonjourServiceName() const;
  void advertiserEvent(const AdvertiserEvent& event);
  void listenerStateChanged(TcpListener* listener, TcpListener::State state, const std::optional<NetError>& error);
  void listenerFailed(const std::string& reason);
  void scheduleRestart(const std::string& reason);
  void cancelRestart();

  Environment env_;
  Callbacks callbacks_;
  std::unique_ptr<ServiceAdvertiser> advertiser_;
  std::shared_ptr<TcpListener> listener_;
  bool shouldAdvertise_ = false;
  int restartAttempt_ = 0;
  TimerHandle restartWorkItem_;
  std::optional<std::string> endpointID_;
  bool pairingArmed_ = false;
  std::atomic<std::uint16_t> port_{0};
  // The port the next listener asks for first (queue only).
  std::uint16_t wantedPort_ = 0;
};

}  // namespace tavrel
