#pragma once

// The peer-to-peer transport, or a part of it on its own: the transport's queue on a
// ManualScheduler (virtual time, one thread), a SimNet, and endpoints bound on it, closed
// when the test ends.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/manual_scheduler.h"
#include "base/run_on_scheduler.h"
#include "platform/p2p/sim/sim_net.h"
#include "tests/support/log_capture.h"

namespace tavrel::testing {

class P2PSimFixture : public ::testing::Test {
 public:
  // A subclass ends what it holds of the network first, then calls this.
  void TearDown() override {
    for (auto& endpoint : endpoints) run(endpoint->close());
    endpoints.clear();
    net.reset();
    scheduler.runUntilIdle();
  }

  // Runs a task on the scheduler, moving virtual time until it ends (none after `seconds`).
  template <class T>
  std::optional<T> run(Task<T> task, double seconds = 20.0) {
    return runOnScheduler(scheduler, std::move(task), seconds);
  }
  std::optional<bool> run(Task<void> task, double seconds = 20.0) { return run(ended(std::move(task)), seconds); }
  static Task<bool> ended(Task<void> task) {
    co_await std::move(task);
    co_return true;
  }

  // An endpoint of its own machine that speaks the host's protocol.
  std::shared_ptr<P2PEndpoint> bind(std::uint8_t seed) {
    P2PBindOptions options;
    options.secretKey = crypto::SecretBytes::copyOf(Bytes(32, seed));
    options.alpns = {"quolm.tavrel/1"};
    auto endpoint = run(net->machine("machine" + std::to_string(seed))->bind(std::move(options))).value().value();
    endpoints.push_back(endpoint);
    return endpoint;
  }

  ManualScheduler scheduler;
  std::unique_ptr<SimNet> net = std::make_unique<SimNet>(scheduler, 3);
  std::shared_ptr<SerialExecutor> queue = scheduler.makeQueue("quolm.tavrel.p2p.host");
  std::vector<std::shared_ptr<P2PEndpoint>> endpoints;
  LogCapture logs;
};

}  // namespace tavrel::testing
