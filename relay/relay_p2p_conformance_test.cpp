// The shared peer-to-peer conformance cases over the QUIC backend with a relay: endpoints make
// an in-process relay on 127.0.0.1 their home, so the cases that need one run too.
// The cases themselves, compiled once more into this program for the bed below (first: the
// suite names gtest's `testing` from inside namespace tavrel, before the test helpers add one).
#include "platform/p2p/p2p_conformance_test.cpp"

#include <memory>

#include "base/serial_queue.h"
#include "base/thread_pool.h"
#include "platform/p2p/quic/quic_p2p_network.h"
#include "relay/relay_server.h"
#include "tests/support/pump.h"

namespace tavrel {
namespace {

class QuicRelayBed final : public P2PTestBed {
 public:
  QuicRelayBed() {
    const std::string tokenHex = "9e41c07b2d58fa63b1e0d4c7a2f95e8316bd0c4a7f2e9b50d83c6a1f47e2b90d";
    relay_ = std::make_unique<relay::RelayServer>(std::vector<relay::Token>{*relay::parseToken(tokenHex)},
                                                  relay::RelayLimits{}, nullptr);
    auto started = relay_->start("127.0.0.1", 0);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    EXPECT_TRUE(map_.insert(P2PRelay{"https://127.0.0.1/", relay_->port(), tokenHex}));
  }
  Executor& executor() override { return queue_; }
  std::shared_ptr<P2PNetwork> machine(const std::string&) override {
    return makeQuicP2PNetwork(queue_, QuicP2PNetworkOptions{"127.0.0.1", {}});
  }
  P2PRelayMode relayMode() override { return P2PRelayMode::customMap(map_); }
  bool runUntil(const std::function<bool()>& done, double timeoutSeconds) override {
    return testing::waitUntil(done, std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000)));
  }

 private:
  std::unique_ptr<relay::RelayServer> relay_;
  P2PRelayMap map_;
  ThreadPool pool_{2};
  SerialQueue queue_{pool_, "quolm.tavrel.p2p.relay.test"};
};

INSTANTIATE_TEST_SUITE_P(QuicWithRelay, P2PConformance,
                         ::testing::Values(P2PConformanceParam{"QuicWithRelay",
                                                               [] { return std::make_unique<QuicRelayBed>(); }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavrel
