#pragma once

// A HostNetworkService for tests: its queues on a ManualScheduler (virtual time, one
// thread), its sockets real on 127.0.0.1 with their I/O on a small ThreadPool, a simulated
// advertiser, and callbacks that record what they are told.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/manual_scheduler.h"
#include "base/thread_pool.h"
#include "core/protocol/tavrel_message.h"
#include "host/transport/host_network_service.h"
#include "platform/net/net_endpoint.h"
#include "platform/net/sim/sim_service_advertiser.h"
#include "tests/support/pump.h"

namespace tavrel::testing {

class HostNetworkServiceFixture : public ::testing::Test {
 protected:
  struct Received {
    HostClientID client;
    TavrelMessage message;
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
    environment.io = &pool.ioContext();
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
    callbacks.onMessage = [this](HostClientID id, const TavrelMessage& message) { messages.push_back({id, message}); };
    callbacks.onStateChange = [this](const ConnectionState& state) { states.push_back(state); };
    return callbacks;
  }

  // Runs the virtual queues and lets real socket events arrive until `done` holds (false
  // after 20 s of real time: the test has failed).
  bool pumpUntil(const std::function<bool()>& done) { return testing::pumpUntil(scheduler, done); }

  // Lets socket events in flight arrive for a short real while, for checks that something
  // did NOT happen.
  void settle(std::chrono::milliseconds span = std::chrono::milliseconds(100)) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      scheduler.runUntilIdle();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    scheduler.runUntilIdle();
  }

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

  ThreadPool pool{2};
  ManualScheduler scheduler;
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
