#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/main_actor.h"
#include "base/thread_pool.h"
#include "core/logging/diagnostics_log_exporter.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/node_key.h"
#include "core/protocol/p2p_secret_key_store.h"
#include "core/protocol/tavrel_p2p_constants.h"
#include "host/services/host_power.h"
#include "host/transport/host_network_service.h"
#include "host/transport/log_line_budget.h"
#include "platform/net/linux/asio_socket_factory.h"
#include "platform/system/environment.h"
#include "platform/system/process_memory.h"

// The host program. It advertises the machine on the local network and admits clients on
// the LAN transport: connections are accepted, heartbeats answered and every message logged,
// until the session layer that serves them joins.
int main() {
  using namespace tavrel;

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Clients may make the host take frames of up to 16 MiB; blocks that large are given back
  // to the system when freed instead of staying with the process.
  ProcessMemory::returnLargeBlocksWhenFreed(1024 * 1024);

  // The logs of interest start with this launch.
  DiagnosticsLogExporter::beginRun();
  TavrelLogSink::emit("TavrelMac: host starting (simulated display)");

  ThreadPool pool;
  AsioSocketFactory sockets(pool.ioContext());
  MainActor mainActor;
  auto power = std::make_shared<HostPower>(mainActor.clock());

  HostNetworkService::Environment environment;
  environment.queues = &pool;
  environment.sockets = &sockets;
  environment.mainActor = &mainActor;
  environment.power = power;
  environment.makeAdvertiser = [](Executor& events) {
    return makeServiceAdvertiser(ServiceAdvertiserKind::real, events,
                                 [](std::string line) { TavrelLogSink::emit("%@", line); });
  };
  if (auto host = Environment::variable("TAVREL_LISTEN_HOST")) environment.listenHost = *host;
  auto network = HostNetworkService::make(std::move(environment));

  HostNetworkService::Callbacks callbacks;
  callbacks.allocateClientID = [] { return std::optional<HostClientID>(HostClientID{Uuid::random()}); };
  callbacks.onStateChange = [](const ConnectionState& state) {
    TavrelLogSink::emit("TavrelMac: connection state — %@", state.label());
  };
  // A line per message, within a few per second for each client; a flooding client is
  // counted, not written out. Control messages arrive on the network queue, file-lane ones on
  // the lane's queue: the budgets are shared under a lock.
  struct MessageLines {
    std::mutex mutex;
    std::map<HostClientID, LogLineBudget> budgets;
  };
  auto messageLines = std::make_shared<MessageLines>();
  const Clock& clock = mainActor.clock();
  callbacks.onMessage = [messageLines, &clock](HostClientID client, const TavrelMessage& message) {
    if (message.is<msg::Ping>() || message.is<msg::Pong>()) return;
    LogLineBudget::Admission admission;
    {
      std::lock_guard lock(messageLines->mutex);
      auto& budget = messageLines->budgets
                         .try_emplace(client, HostNetworkService::messageLogBurst, HostNetworkService::messageLogWindow)
                         .first->second;
      admission = budget.admit(clock.monotonicNow());
    }
    if (admission.leftOut > 0) {
      TavrelLogSink::emit("TavrelMac:client=%@ %d more messages not logged", client.shortID(), admission.leftOut);
    }
    if (admission.log) TavrelLogSink::emit("TavrelMac:client=%@ message %@", client.shortID(), message.typeName());
  };
  callbacks.onClientRemoved = [messageLines](HostClientID client) {
    int leftOut = 0;
    {
      std::lock_guard lock(messageLines->mutex);
      if (auto found = messageLines->budgets.find(client); found != messageLines->budgets.end()) {
        leftOut = found->second.takeLeftOut();
        messageLines->budgets.erase(found);
      }
    }
    if (leftOut > 0) TavrelLogSink::emit("TavrelMac:client=%@ %d more messages not logged", client.shortID(), leftOut);
    TavrelLogSink::emit("TavrelMac:client=%@ removed", client.shortID());
    // What the client's buffers held goes back to the system, not only to the allocator.
    ProcessMemory::trimFreeMemory();
  };
  network->setCallbacks(std::move(callbacks));

  // The advertisement carries the host's endpoint identifier, as paired clients know it.
  P2PSecretKeyStore keyStore;
  if (auto secret = keyStore.loadOrCreate(TavrelP2PConstants::macKeychainAccount)) {
    if (auto node = NodeKey::fromSecret(*secret)) network->setBonjourEndpointID(node->endpointID());
  } else {
    TavrelLogSink::emit("TavrelMac: no node identity — advertising without an endpoint identifier");
  }
  network->start();

  std::thread signalWaiter([&] {
    int received = 0;
    sigwait(&stopSignals, &received);
    TavrelLogSink::emit("TavrelMac: host stopping on signal %d", received);
    mainActor.stop();
  });
  mainActor.run();
  signalWaiter.join();

  network->stop();
  // Wait for the stop to have run: clients are told by their connections closing.
  network->networkQueue().sync([] {});
  network.reset();
  return 0;
}
