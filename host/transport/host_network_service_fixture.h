#pragma once

// A HostNetworkService for tests: its queues and its sockets on one ManualScheduler (virtual
// time, one thread, the in-memory network with no latency, so whatever is sent arrives in the
// same runUntilIdle), a simulated advertiser, and callbacks that record what they are told.
// Host and clients share the address 127.0.0.1, as over loopback.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/manual_scheduler.h"
#include "core/protocol/tavrel_message.h"
#include "host/transport/host_network_service.h"
#include "platform/net/net_endpoint.h"
#include "platform/net/sim/sim_network.h"
#include "platform/net/sim/sim_service_advertiser.h"

namespace tavrel::testing {

class HostNetworkServiceFixture : public ::testing::Test {
 protected:
  struct Received {
    HostClientID client;
    TavrelMessage message;
    bool sealed = false;
  };

  void SetUp() override { makeService(); }

  void TearDown() override {
    service.reset();
    scheduler.runUntilIdle();
  }

  // Builds the service; `adjust` may change the environment first.
  void makeService(std::function<void(HostNetworkService::Environment&)> adjust = {}) {
    HostNetworkService::Environment environment;
    environment.queues = &scheduler;
    environment.sockets = &sockets();
    environment.mainActor = &scheduler;
    environment.listenHost = "127.0.0.1";
    environment.localMacName = [] { return std::string("Test Host"); };
    environment.customHostDisplayName = [this] { return customName; };
    environment.makeAdvertiser = [this](Executor& events) {
      auto made = std::make_unique<SimServiceAdvertiser>(events);
      advertiser = made.get();
      return made;
    };
    if (adjust) adjust(environment);
    service = HostNetworkService::make(std::move(environment));
    service->setCallbacks(recordingCallbacks());
  }

  HostNetworkService::Callbacks recordingCallbacks() {
    HostNetworkService::Callbacks callbacks;
    callbacks.allocateClientID = [this]() -> std::optional<HostClientID> {
      if (refuseClients) return std::nullopt;
      return HostClientID{Uuid::random()};
    };
    callbacks.onClientAdded = [this](HostClientID id) { added.push_back(id); };
    callbacks.onControlReady = [this](HostClientID id) { ready.push_back(id); };
    callbacks.onClientRemoved = [this](HostClientID id) { removed.push_back(id); };
    callbacks.onMessage = [this](HostClientID id, const TavrelMessage& message, bool sealed) {
      messages.push_back({id, message, sealed});
    };
    callbacks.onStateChange = [this](const ConnectionState& state) { states.push_back(state); };
    return callbacks;
  }

  // Runs everything due, network traffic included; true when `done` then holds. Virtual
  // time does not move.
  bool pumpUntil(const std::function<bool()>& done) {
    scheduler.runUntilIdle();
    return done();
  }

  // Runs everything due: what has not happened by then will not happen without time moving,
  // so a check that something did NOT happen follows it.
  void settle() { scheduler.runUntilIdle(); }

  // Both ends' sockets: the in-memory host 127.0.0.1.
  SocketFactory& sockets() { return network.host("127.0.0.1"); }

  // Starts the service and waits for its listener.
  void startService() {
    service->start();
    ASSERT_TRUE(pumpUntil([&] { return service->listenerPort() != 0; }));
  }

  NetEndpoint hostEndpoint() const { return NetEndpoint{"127.0.0.1", service->listenerPort()}; }

  std::vector<TavrelMessage> messagesFrom(HostClientID id) const {
    std::vector<TavrelMessage> out;
    for (const auto& received : messages) {
      if (received.client == id) out.push_back(received.message);
    }
    return out;
  }

  // Whether every message of type M from the client arrived opened with its session keys.
  template <class M>
  std::optional<bool> sealedFlag(HostClientID id) const {
    for (const auto& received : messages) {
      if (received.client == id && received.message.is<M>()) return received.sealed;
    }
    return std::nullopt;
  }

  static SimNetwork::Options instantNetwork() {
    SimNetwork::Options options;
    options.latency = 0;
    return options;
  }

  ManualScheduler scheduler;
  SimNetwork network{scheduler, instantNetwork()};
  SimServiceAdvertiser* advertiser = nullptr;
  std::optional<std::string> customName;
  bool refuseClients = false;
  std::vector<HostClientID> added;
  std::vector<HostClientID> ready;
  std::vector<HostClientID> removed;
  std::vector<Received> messages;
  std::vector<ConnectionState> states;
  std::shared_ptr<HostNetworkService> service;
};

}  // namespace tavrel::testing
