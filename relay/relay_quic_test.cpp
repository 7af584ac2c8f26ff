// A host endpoint of the QUIC backend registers with an in-process relay on 127.0.0.1, and a
// client reaches it by identifier and relay URL alone.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "base/serial_queue.h"
#include "base/thread_pool.h"
#include "platform/p2p/quic/quic_p2p_network.h"
#include "relay/relay_server.h"
#include "tests/support/pump.h"

namespace tavrel::relay {
namespace {

const std::string kTokenHex = "d2a94e0c7b13f856a0e7c3d9b8f142a6e5c07d3b91f8a24c6e0b7d5a3f19c82e";
const std::string kRelayURL = "https://127.0.0.1/";

class RelayQuicTest : public ::testing::Test {
 protected:
  template <class T>
  std::optional<T> run(Task<T> task) {
    return testing::answerOf(queue_, std::move(task), std::chrono::seconds(10));
  }

  std::unique_ptr<RelayServer> startRelay(std::uint16_t port, RelayLimits limits = {}) {
    auto server = std::make_unique<RelayServer>(std::vector<Token>{*parseToken(kTokenHex)}, limits, nullptr);
    auto started = server->start("127.0.0.1", port);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    return server;
  }

  std::shared_ptr<P2PEndpoint> bind(std::uint8_t seed, std::uint16_t relayPort) {
    return bind(seed, P2PRelay{kRelayURL, relayPort, kTokenHex});
  }
  std::shared_ptr<P2PEndpoint> bind(std::uint8_t seed, P2PRelay relay) {
    P2PRelayMap map;
    EXPECT_TRUE(map.insert(std::move(relay)));
    P2PBindOptions options;
    options.secretKey = crypto::SecretBytes::copyOf(std::vector<std::uint8_t>(32, seed));
    options.alpns = {"quolm.tavrel/1"};
    options.relayMode = P2PRelayMode::customMap(map);
    auto network = makeQuicP2PNetwork(queue_, QuicP2PNetworkOptions{"127.0.0.1", {}});
    auto bound = run(network->bind(std::move(options)));
    if (!bound || !*bound) return nullptr;
    return **bound;
  }

  static Task<P2PResult<std::shared_ptr<P2PConnection>>> admit(std::shared_ptr<P2PEndpoint> endpoint) {
    auto incoming = co_await endpoint->acceptNext();
    if (!incoming) co_return std::unexpected(P2PError::of(P2PErrorKind::endpointClosed));
    auto accepting = co_await incoming->accept();
    if (!accepting) co_return std::unexpected(accepting.error());
    co_return co_await (*accepting)->connection();
  }

  using Connected = P2PResult<std::shared_ptr<P2PConnection>>;
  // Both ends of one dial: the client's answer, and the host's accepted connection once it
  // came (10 s at most). The accept lands in state of its own, as it may come after this returns.
  struct Meeting {
    std::optional<Connected> dialled;
    std::optional<Connected> accepted;
  };
  Meeting meet(const std::shared_ptr<P2PEndpoint>& host, P2PEndpoint& client, const P2PEndpointAddress& target) {
    struct Inbox {
      std::mutex lock;
      std::optional<Connected> accepted;
    };
    auto inbox = std::make_shared<Inbox>();
    admit(host).start(queue_, [inbox](Connected result) {
      std::lock_guard guard(inbox->lock);
      inbox->accepted.emplace(std::move(result));
    });
    Meeting meeting{run(client.connect(target, {})), std::nullopt};
    testing::waitUntil([&] {
      std::lock_guard guard(inbox->lock);
      return inbox->accepted.has_value();
    }, std::chrono::seconds(10));
    std::lock_guard guard(inbox->lock);
    meeting.accepted = inbox->accepted;
    return meeting;
  }

  static Task<P2PResult<ByteBuffer>> echoOnce(std::shared_ptr<P2PConnection> client, std::shared_ptr<P2PConnection> host) {
    auto opened = co_await client->openUni();
    if (!opened) co_return std::unexpected(opened.error());
    auto stream = *opened;
    auto written = co_await stream->writeAll(ByteBuffer::copyOf(asBytes("through the relay")));
    if (!written) co_return std::unexpected(written.error());
    if (auto finished = stream->finish(); !finished) co_return std::unexpected(finished.error());
    auto accepted = co_await host->acceptUni();
    if (!accepted) co_return std::unexpected(accepted.error());
    auto recv = *accepted;
    co_return co_await recv->readToEnd(1024);
  }

  void closeBoth(std::shared_ptr<P2PEndpoint> a, std::shared_ptr<P2PEndpoint> b) {
    run(closeTask(std::move(a), std::move(b)));
  }
  static Task<bool> closeTask(std::shared_ptr<P2PEndpoint> a, std::shared_ptr<P2PEndpoint> b) {
    if (a) co_await a->close();
    if (b) co_await b->close();
    co_return true;
  }

  ThreadPool pool_{2};
  SerialQueue queue_{pool_, "quolm.tavrel.relay.test"};
};

TEST_F(RelayQuicTest, HostGoesOnlineAndClientReachesItByIdentifierThroughTheRelay) {
  auto relay = startRelay(0);
  auto host = bind(1, relay->port());
  auto client = bind(2, relay->port());
  ASSERT_TRUE(host && client);

  auto online = run(host->online());
  ASSERT_TRUE(online && *online);
  const auto address = host->address();
  ASSERT_EQ(address.relayURL, kRelayURL);

  // No direct address: the only way is through the relay.
  P2PEndpointAddress target{host->id(), kRelayURL, {}};
  auto [dialled, accepted] = meet(host, *client, target);
  ASSERT_TRUE(dialled);
  ASSERT_TRUE(*dialled) << dialled->error().description();
  ASSERT_TRUE(accepted.has_value());
  ASSERT_TRUE(*accepted);

  auto echoed = run(echoOnce(**dialled, **accepted));
  ASSERT_TRUE(echoed) << "timed out";
  ASSERT_TRUE(*echoed) << echoed->error().description();
  EXPECT_EQ(std::string(echoed->value().view().begin(), echoed->value().view().end()), "through the relay");

  // Both sides are on this machine, so the address the relay saw answers: the connection
  // moves to it and keeps the relay listed behind.
  ASSERT_TRUE(testing::waitUntil([&] { return client->counters()["num_conns_direct"].value == 1; },
                                 std::chrono::seconds(10)));
  const auto paths = (**dialled)->paths();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_FALSE(paths[0].isRelay);
  EXPECT_TRUE(paths[0].isSelected);
  ASSERT_FALSE(host->address().directAddresses.empty());
  EXPECT_EQ(paths[0].remoteAddress, host->address().directAddresses.front());
  EXPECT_TRUE(paths[1].isRelay);
  EXPECT_FALSE(paths[1].isSelected);
  EXPECT_EQ(paths[1].remoteAddress, kRelayURL);
  EXPECT_EQ(client->counters()["num_conns_opened"].value, 1u);
  EXPECT_EQ(client->counters()["num_holepunch_attempts"].value, 1u);
  closeBoth(host, client);
}

TEST_F(RelayQuicTest, HostComesBackOnlineAfterTheRelayRestarts) {
  RelayLimits quick;
  quick.keepAliveSeconds = 1;
  auto relay = startRelay(0, quick);
  const auto port = relay->port();
  auto host = bind(3, port);
  ASSERT_TRUE(host);
  auto online = run(host->online());
  ASSERT_TRUE(online && *online);
  ASSERT_EQ(relay->hostCount(), 1u);

  relay.reset();
  relay = startRelay(port, quick);
  // The host's next keep-alive is refused as unknown; it registers again at once.
  ASSERT_TRUE(testing::waitUntil([&] { return relay->hostCount() == 1; }, std::chrono::seconds(10)));
  auto again = run(host->online());
  ASSERT_TRUE(again && *again);
  closeBoth(host, nullptr);
}

// The relay answers a wrong token with a refusal; the endpoint tells why instead of only
// waiting, and forgets it once a relay takes it.
TEST_F(RelayQuicTest, AWrongTokenIsToldByTheEndpointNotOnlyInTheRelaysLog) {
  auto relay = startRelay(0);
  const std::string wrong(64, 'a');
  auto host = bind(7, P2PRelay{kRelayURL, relay->port(), wrong});
  ASSERT_TRUE(host);
  EXPECT_TRUE(testing::waitUntil([&] { return host->relayRefusal().has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(host->relayRefusal(), std::optional<std::string>("bad access token"));
  EXPECT_EQ(relay->hostCount(), 0u);

  auto good = bind(8, relay->port());
  ASSERT_TRUE(good);
  auto online = run(good->online());
  ASSERT_TRUE(online && *online);
  EXPECT_EQ(good->relayRefusal(), std::nullopt);
  closeBoth(host, good);
}

// A relay on a port of its own is found through the port its URL names, by the host that is
// given the URL and by a client that has only the host's ticket.
TEST_F(RelayQuicTest, RelayOnAnotherPortIsReachedThroughThePortItsURLNames) {
  auto relay = startRelay(0);
  ASSERT_NE(relay->port(), kDefaultPort);
  const std::string url = "https://127.0.0.1:" + std::to_string(relay->port()) + "/";
  auto host = bind(5, P2PRelay{url, kDefaultPort, kTokenHex});
  ASSERT_TRUE(host);
  auto online = run(host->online());
  ASSERT_TRUE(online && *online);
  ASSERT_EQ(relay->hostCount(), 1u);

  auto ticket = P2PTicket::make({host->id(), host->address().relayURL, {}});
  ASSERT_TRUE(ticket);
  const auto target = P2PTicket::parse(*ticket);
  ASSERT_TRUE(target && target->relayURL);
  EXPECT_EQ(*target->relayURL, url);
  auto client = bind(6, P2PRelay{*target->relayURL, std::nullopt, kTokenHex});
  ASSERT_TRUE(client);
  const auto [dialled, accepted] = meet(host, *client, *target);
  ASSERT_TRUE(dialled);
  ASSERT_TRUE(*dialled) << dialled->error().description();
  ASSERT_TRUE(accepted.has_value());
  closeBoth(host, client);
}

}  // namespace
}  // namespace tavrel::relay
