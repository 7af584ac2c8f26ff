#include "host/transport/p2p_endpoint_binding.h"

#include <gtest/gtest.h>

#include "host/transport/p2p_sim_fixture.h"

namespace tavrel {
namespace {

constexpr char kHomeRelay[] = "https://relay-use.tavrel.invalid/";

// The binding on its own, on a SimNet with one relay, recording what it says.
class P2PEndpointBindingTest : public testing::P2PSimFixture {
 protected:
  void SetUp() override {
    net->addRelay(kHomeRelay, SimPathSettings{.rttSeconds = 0.05});
    P2PEndpointBinding::Environment environment;
    environment.queues = &scheduler;
    environment.network = net->machine("mac");
    environment.loadNodeSecret = []() -> std::expected<crypto::SecretBytes, std::string> {
      return crypto::SecretBytes::copyOf(Bytes(32, 0x42));
    };
    environment.relays = [] { return std::vector<RelayEndpoint>{{kHomeRelay, 7842, std::string(64, 'c')}}; };
    binding = std::make_shared<P2PEndpointBinding>(
        queue, std::move(environment),
        P2PEndpointBinding::Callbacks{
            .onStateChange = [this](ConnectionState state) { states.push_back(std::move(state)); },
            .onClientsEnd =
                [this](const std::string& reason) {
                  // What the clients' summaries can still read when they end.
                  clientsEnded.emplace_back(reason, binding->endpoint() != nullptr);
                },
            .onTicketUpdated = [this](const std::string&, const std::optional<std::string>&) { ++tickets; },
            .onRelayReachChanged = [this](RelayReach reach) { reaches.push_back(reach); },
        });
  }

  void TearDown() override {
    queue->sync([this] { binding->stop(); });
    scheduler.advance(1.0);
    binding.reset();
    P2PSimFixture::TearDown();
  }

  void startAndBind() {
    queue->sync([this] { binding->start(); });
    scheduler.advance(0.5);
    ASSERT_TRUE(endpoint()) << "the binding did not bind";
  }

  std::shared_ptr<P2PEndpoint> endpoint() {
    return queue->sync([this] { return binding->endpoint(); });
  }

  std::shared_ptr<P2PEndpointBinding> binding;

  std::vector<ConnectionState> states;
  std::vector<std::pair<std::string, bool>> clientsEnded;
  int tickets = 0;
  std::vector<RelayReach> reaches;
};

TEST_F(P2PEndpointBindingTest, ARefusalIsSaidOncePerBindingAndAStoppedWatchSaysNothingMore) {
  net->requireRelayToken(kHomeRelay, "another token");
  startAndBind();
  scheduler.advance(TavrelP2PConstants::relayReachGrace + 1.0);
  EXPECT_EQ(reaches, (std::vector<RelayReach>{RelayReach::refused}));
  EXPECT_EQ(tickets, 0) << "no code that no device away could use";

  // Stopped before the next binding's watch runs out: the old watch and ticket deadline fire
  // into a binding that no longer accepts, and say nothing.
  queue->sync([this] { binding->stop(); });
  scheduler.advance(TavrelP2PConstants::relayReachGrace + TavrelP2PConstants::ticketRelayGrace + 1.0);
  EXPECT_EQ(reaches, (std::vector<RelayReach>{RelayReach::refused, RelayReach::waiting}));
  EXPECT_EQ(states.back(), ConnectionState::disconnected());
  EXPECT_EQ(logs.count("refused this host's token"), 1u);
  EXPECT_EQ(logs.count("no relay"), 0u);

  // A new binding is refused again and says so again.
  startAndBind();
  scheduler.advance(TavrelP2PConstants::relayReachGrace + 1.0);
  EXPECT_EQ(reaches.back(), RelayReach::refused);
  EXPECT_EQ(logs.count("refused this host's token"), 2u);
  EXPECT_EQ(tickets, 0);
}

TEST_F(P2PEndpointBindingTest, ClientsEndBeforeTheEndpointGoesOnStopAndAfterItOnRestart) {
  startAndBind();
  const auto first = endpoint();
  std::uint64_t generation = 0;
  queue->sync([&] {
    while (!binding->isAccepting(generation)) ++generation;
  });

  // The endpoint closes under the binding: it restarts on a new one, a new generation.
  bool closed = false;
  spawn(scheduler, [](std::shared_ptr<P2PEndpoint> endpoint, bool& done) -> Task<void> {
    co_await endpoint->close();
    done = true;
  }(first, closed));
  scheduler.advance(2.0);
  ASSERT_TRUE(closed);
  ASSERT_TRUE(endpoint());
  EXPECT_NE(endpoint(), first);
  EXPECT_FALSE(queue->sync([&] { return binding->isAccepting(generation); }));
  EXPECT_TRUE(queue->sync([&] { return binding->isAccepting(generation + 1); }));

  queue->sync([this] { binding->stop(); });
  EXPECT_FALSE(queue->sync([&] { return binding->isAccepting(generation + 1); }));
  EXPECT_EQ(clientsEnded,
            (std::vector<std::pair<std::string, bool>>{{"P2P restart", false}, {"Remote stopped", true}}));
  EXPECT_EQ(queue->sync([this] { return binding->localEndpointID(); }), std::nullopt);
}

}  // namespace
}  // namespace tavrel
