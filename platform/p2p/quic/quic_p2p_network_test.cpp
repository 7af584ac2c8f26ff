#include "platform/p2p/quic/quic_p2p_network.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/serial_queue.h"
#include "base/thread_pool.h"
#include "tests/support/pump.h"

namespace tavrel {
namespace {

P2PBindOptions loopbackBind() {
  P2PBindOptions options;
  options.secretKey = crypto::SecretBytes::copyOf(Bytes(32, 7));
  options.alpns = {"tavrel-test"};
  options.relayMode = P2PRelayMode::disabled();
  return options;
}

// A program that ends while a bind runs lets go of the network and its queue at once; the
// bind and the endpoint it makes must still find the queue (the sanitizer build catches a
// queue used after it was freed).
TEST(QuicP2PNetwork, ANetworkThatOwnsItsQueueKeepsItForABindAndItsEndpoint) {
  ThreadPool pool(2);
  SerialQueue tasks(pool, "test");
  std::shared_ptr<Executor> backend = pool.makeQueue("backend");
  const std::weak_ptr<Executor> kept = backend;
  auto network = makeQuicP2PNetwork(std::move(backend), QuicP2PNetworkOptions{"127.0.0.1", {}});
  auto bind = network->bind(loopbackBind());
  network.reset();
  EXPECT_FALSE(kept.expired());

  auto bound = testing::answerOf(tasks, std::move(bind));
  ASSERT_TRUE(bound.has_value());
  ASSERT_TRUE(bound->has_value()) << bound->error().description();
  std::shared_ptr<P2PEndpoint> endpoint = **bound;
  bound.reset();
  EXPECT_FALSE(kept.expired());  // the endpoint's accept pumps run on it

  testing::answerOf(tasks, [](std::shared_ptr<P2PEndpoint> endpoint) -> Task<bool> {
    co_await endpoint->close();
    co_return true;
  }(endpoint));
  endpoint.reset();
  EXPECT_TRUE(testing::waitUntil([&] { return kept.expired(); }));
}

}  // namespace
}  // namespace tavrel
