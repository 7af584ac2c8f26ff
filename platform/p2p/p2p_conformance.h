#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/executor.h"
#include "base/task.h"
#include "platform/p2p/p2p.h"

// The behaviour every peer-to-peer backend shares, written once (p2p_conformance_test.cpp)
// and run against each backend. A backend's test file instantiates the suite with a factory
// of its test bed:
//
//   INSTANTIATE_TEST_SUITE_P(SimNet, P2PConformance,
//                            testing::Values(P2PConformanceParam{"SimNet", [] { return makeSimBed(); }}),
//                            [](const auto& info) { return info.param.name; });
//
// The cases hold on a real network too: they wait only for events that prove what they
// check (never for time to pass to show that something did not happen), with the bed's
// timeout as a safety net, and assume nothing about timing.

namespace tavrel {

// One test network with its clock and the executor the test's tasks run on.
class P2PTestBed {
 public:
  virtual ~P2PTestBed() = default;

  // Where the test's tasks run.
  virtual Executor& executor() = 0;
  // A fresh machine on the test network (its own addresses; one endpoint per bind).
  virtual std::shared_ptr<P2PNetwork> machine(const std::string& name) = 0;
  // The relay mode endpoints bind with; disabled when the bed has no relay (then the cases
  // that need one are skipped).
  virtual P2PRelayMode relayMode() = 0;
  // Drives the network and the executor until `done()` answers true or `timeoutSeconds` have
  // passed (virtual seconds on a simulated network, real ones otherwise). Answers done().
  // `done` is called on the thread that drives; it must only read state that the test's
  // tasks publish under the bed's lock (see P2PConformance::run).
  virtual bool runUntil(const std::function<bool()>& done, double timeoutSeconds) = 0;
};

struct P2PConformanceParam {
  std::string name;
  std::function<std::unique_ptr<P2PTestBed>()> makeBed;
};
inline void PrintTo(const P2PConformanceParam& param, std::ostream* out) { *out << param.name; }

class P2PConformance : public testing::TestWithParam<P2PConformanceParam> {
 protected:
  void SetUp() override { bed_ = GetParam().makeBed(); }
  void TearDown() override { bed_.reset(); }

  P2PTestBed& bed() { return *bed_; }

  template <class T>
  struct Slot {
    mutable std::mutex mutex;
    std::optional<T> value;
  };

  // Runs a task that answers nothing; true once it ended.
  std::optional<bool> run(Task<void> task, double timeoutSeconds = 10.0) {
    return run(ended(std::move(task)), timeoutSeconds);
  }
  static Task<bool> ended(Task<void> task) {
    co_await std::move(task);
    co_return true;
  }

  // Starts `task` on the bed's executor and drives the bed until it ends; none on timeout.
  template <class T>
  std::optional<T> run(Task<T> task, double timeoutSeconds = 10.0) {
    auto slot = std::make_shared<Slot<T>>();
    std::move(task).start(bed_->executor(), [slot](T value) {
      std::lock_guard lock(slot->mutex);
      slot->value.emplace(std::move(value));
    });
    bed_->runUntil(
        [slot] {
          std::lock_guard lock(slot->mutex);
          return slot->value.has_value();
        },
        timeoutSeconds);
    std::lock_guard lock(slot->mutex);
    return std::move(slot->value);
  }

  // A started task whose result the test picks up later with take().
  template <class T>
  class Pending {
   public:
    bool ready() const {
      std::lock_guard lock(slot_->mutex);
      return slot_->value.has_value();
    }
    std::optional<T> take() {
      std::lock_guard lock(slot_->mutex);
      return std::move(slot_->value);
    }
    void cancel() const { handle_.cancel(); }

   private:
    friend class P2PConformance;
    std::shared_ptr<Slot<T>> slot_;
    TaskHandle handle_;
  };

  template <class T>
  Pending<T> start(Task<T> task) {
    Pending<T> pending;
    pending.slot_ = std::make_shared<Slot<T>>();
    pending.handle_ = std::move(task).start(bed_->executor(), [slot = pending.slot_](T value) {
      std::lock_guard lock(slot->mutex);
      slot->value.emplace(std::move(value));
    });
    return pending;
  }

  template <class T>
  std::optional<T> finish(Pending<T>& pending, double timeoutSeconds = 10.0) {
    bed_->runUntil([&pending] { return pending.ready(); }, timeoutSeconds);
    return pending.take();
  }

  // Helpers of the cases (defined with them in p2p_conformance_test.cpp).
  P2PBindOptions options(std::uint8_t seed, std::vector<std::string> alpns = {"quolm.tavrel/1"});
  std::shared_ptr<P2PEndpoint> bind(const std::string& machine, P2PBindOptions bindOptions);
  // Host and client endpoints and one connection between them, as each side sees it.
  struct Pair {
    std::shared_ptr<P2PEndpoint> hostEndpoint;
    std::shared_ptr<P2PEndpoint> clientEndpoint;
    std::shared_ptr<P2PConnection> host;
    std::shared_ptr<P2PConnection> client;
    std::string alpnSeenByHost;
  };
  std::optional<Pair> connectPair(std::vector<std::string> clientAlpns = {"quolm.tavrel/1"},
                                  bool clientTakesDatagrams = true);

 private:
  std::unique_ptr<P2PTestBed> bed_;
};

}  // namespace tavrel
