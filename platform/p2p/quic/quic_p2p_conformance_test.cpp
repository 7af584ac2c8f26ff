// The shared peer-to-peer conformance cases, run over real UDP on 127.0.0.1.
#include <memory>

#include "base/serial_queue.h"
#include "base/thread_pool.h"
#include "platform/p2p/p2p_conformance.h"
#include "platform/p2p/quic/quic_p2p_network.h"
#include "tests/support/pump.h"

namespace tavrel {
namespace {

// Every machine is this host on loopback; the test's tasks run on one serial queue.
class QuicLoopbackBed final : public P2PTestBed {
 public:
  Executor& executor() override { return queue_; }
  std::shared_ptr<P2PNetwork> machine(const std::string&) override {
    return makeQuicP2PNetwork(queue_, QuicP2PNetworkOptions{"127.0.0.1", {}});
  }
  P2PRelayMode relayMode() override { return P2PRelayMode::disabled(); }
  bool runUntil(const std::function<bool()>& done, double timeoutSeconds) override {
    return testing::waitUntil(done, std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000)));
  }

 private:
  ThreadPool pool_{2};
  SerialQueue queue_{pool_, "quolm.tavrel.p2p.test"};
};

INSTANTIATE_TEST_SUITE_P(Quic, P2PConformance,
                         ::testing::Values(P2PConformanceParam{"Quic", [] { return std::make_unique<QuicLoopbackBed>(); }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavrel
