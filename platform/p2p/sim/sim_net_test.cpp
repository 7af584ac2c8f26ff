#include "platform/p2p/sim/sim_net.h"

#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "platform/p2p/p2p_conformance.h"

namespace tavrel {
namespace {

constexpr char kRelay[] = "https://relay-use.tavrel.invalid/";
constexpr char kOtherRelay[] = "https://relay-euw.tavrel.invalid/";

class SimBed final : public P2PTestBed {
 public:
  explicit SimBed(bool withRelay) : net_(scheduler_, 7), withRelay_(withRelay) {
    net_.addRelay(kRelay, SimPathSettings{.rttSeconds = 0.06});
  }

  Executor& executor() override { return scheduler_; }
  std::shared_ptr<P2PNetwork> machine(const std::string& name) override { return net_.machine(name); }
  P2PRelayMode relayMode() override {
    if (!withRelay_) return P2PRelayMode::disabled();
    P2PRelayMap map;
    (void)map.insert(P2PRelay{kRelay, 7842, std::string(64, 'a')});
    return P2PRelayMode::customMap(map);
  }
  bool runUntil(const std::function<bool()>& done, double timeoutSeconds) override {
    const double deadline = scheduler_.now() + timeoutSeconds;
    scheduler_.runUntilIdle();
    while (!done() && scheduler_.now() < deadline) scheduler_.advance(0.005);
    return done();
  }

 private:
  ManualScheduler scheduler_;
  SimNet net_;
  bool withRelay_;
};

INSTANTIATE_TEST_SUITE_P(SimNet, P2PConformance,
                         testing::Values(P2PConformanceParam{"Relayed", [] { return std::make_unique<SimBed>(true); }},
                                         P2PConformanceParam{"DirectOnly", [] { return std::make_unique<SimBed>(false); }}),
                         [](const testing::TestParamInfo<P2PConformanceParam>& info) { return info.param.name; });

}  // namespace
}  // namespace tavrel
