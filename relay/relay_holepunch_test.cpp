// A host and a client, each behind a NAT of its own, meet through the relay on an "internet"
// between the NATs and then try the direct path. Every namespace is made by the test and
// deleted after it:
//
//   host 10.60.0.2 -- 10.60.0.1 hostNat 10.50.1.2 -- 10.50.1.1 internet 10.50.2.1 -- 10.50.2.2 clientNat 10.60.0.1 -- 10.60.0.2 client
//                                                     relay 10.50.0.1
//
// Both private networks use the same addresses, as homes do: only the NATs' outside
// addresses, as the relay sees them, can make a direct path.
#include <gtest/gtest.h>

#include <mutex>

#include "base/serial_queue.h"
#include "base/thread_pool.h"
#include "platform/p2p/quic/quic_p2p_network.h"
#include "relay/relay_server.h"
#include "tests/support/missing_part.h"
#include "tests/support/network_namespace.h"
#include "tests/support/pump.h"

namespace tavrel::relay {
namespace {

using testing::NetworkNamespace;

const std::string kTokenHex = "5b0e8c2f71a94d36e2c8b7a1f04d96e35c7a2b8e1d4f60c9a3b5e7d2f8c1a046";
const std::string kRelayHost = "10.50.0.1";

enum class NatKind { cone, symmetric };

struct HolepunchCase {
  std::string name;
  NatKind hostNat = NatKind::cone;
  NatKind clientNat = NatKind::cone;
  bool dropDirect = false;  // the internet drops whatever it would forward between the NATs
  bool expectDirect = false;
};
void PrintTo(const HolepunchCase& c, std::ostream* out) { *out << c.name; }

template <class T>
std::optional<T> runOn(Executor& executor, Task<T> task) {
  return testing::answerOf(executor, std::move(task), std::chrono::seconds(15));
}

// What an endpoint logged, read by the test from its own thread.
struct LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;

  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::size_t count(std::string_view part) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.find(part) != std::string::npos; }));
  }
  std::string all() {
    std::lock_guard lock(mutex);
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }
};

// One machine in a namespace: its threads were started there, so its sockets are there too.
struct Machine {
  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
  std::unique_ptr<ThreadPool> pool;
  std::unique_ptr<SerialQueue> queue;
  std::shared_ptr<P2PEndpoint> endpoint;

  ~Machine() {
    if (endpoint && queue) {
      runOn(*queue, [](std::shared_ptr<P2PEndpoint> e) -> Task<bool> {
        co_await e->close();
        co_return true;
      }(endpoint));
    }
    endpoint.reset();
    queue.reset();
    pool.reset();
  }
};

class HolepunchWorld : public ::testing::Test {
 protected:
  // Empty when the namespaces or tools are missing (the reason is in skipReason_).
  std::expected<void, std::string> buildWorld(const HolepunchCase& c) {
    if (auto missing = NetworkNamespace::nftMissing()) {
      skipReason_ = *missing;
      return {};
    }
    for (auto* slot : {&internet_, &hostNat_, &clientNat_, &hostLan_, &clientLan_}) {
      auto made = NetworkNamespace::create("punch");
      if (!made) {
        skipReason_ = made.error();
        return {};
      }
      *slot = std::move(*made);
    }
    auto step = [](std::expected<void, std::string> done) { return done; };
    // Like a home router: the outside sees one address, and unsolicited packets for the router
    // itself are dropped (before they could leave connection tracking state behind).
    const auto masquerade = [](NatKind kind) {
      return std::string("add table ip nat; add chain ip nat post { type nat hook postrouting priority 100 ; }; "
                         "add rule ip nat post oifname \"wan\" masquerade") +
             (kind == NatKind::symmetric ? " fully-random" : "") +
             "; add table inet guard; add chain inet guard incoming { type filter hook input priority 0 ; }; "
             "add rule inet guard incoming iifname \"wan\" drop";
    };
    std::vector<std::function<std::expected<void, std::string>()>> steps = {
        [&] { return internet_->linkTo(*hostNat_, "to-hnat", "10.50.1.1/24", "wan", "10.50.1.2/24"); },
        [&] { return internet_->linkTo(*clientNat_, "to-cnat", "10.50.2.1/24", "wan", "10.50.2.2/24"); },
        [&] {
          auto added = internet_->exec({"ip", "addr", "add", kRelayHost + "/32", "dev", "lo"});
          return added.exitCode == 0 ? std::expected<void, std::string>{}
                                     : std::unexpected("relay address: " + added.summary());
        },
        [&] { return hostNat_->linkTo(*hostLan_, "lan", "10.60.0.1/24", "eth0", "10.60.0.2/24"); },
        [&] { return clientNat_->linkTo(*clientLan_, "lan", "10.60.0.1/24", "eth0", "10.60.0.2/24"); },
        [&] { return hostLan_->defaultRoute("10.60.0.1"); },
        [&] { return clientLan_->defaultRoute("10.60.0.1"); },
        [&] { return hostNat_->defaultRoute("10.50.1.1"); },
        [&] { return clientNat_->defaultRoute("10.50.2.1"); },
        [&] { return internet_->enableForwarding(); },
        [&] { return hostNat_->enableForwarding(); },
        [&] { return clientNat_->enableForwarding(); },
        [&] { return hostNat_->nft(masquerade(c.hostNat)); },
        [&] { return clientNat_->nft(masquerade(c.clientNat)); },
        [&] {
          if (!c.dropDirect) return std::expected<void, std::string>{};
          return internet_->nft(
              "add table inet filter; add chain inet filter passing { type filter hook forward priority 0 ; policy drop ; }");
        },
    };
    for (auto& s : steps) {
      if (auto done = step(s()); !done) return done;
    }
    return {};
  }

  std::unique_ptr<Machine> machine(const NetworkNamespace& space, std::uint8_t seed, std::uint16_t relayPort,
                                   quic::QuicLimits limits = {}) {
    auto made = std::make_unique<Machine>();
    const bool entered = space.run([&] {
      made->pool = std::make_unique<ThreadPool>(2);
      made->queue = std::make_unique<SerialQueue>(*made->pool, "quolm.tavrel.punch.test");
      P2PRelayMap map;
      EXPECT_TRUE(map.insert(P2PRelay{relayURL(), relayPort, kTokenHex}));
      P2PBindOptions options;
      options.secretKey = crypto::SecretBytes::copyOf(std::vector<std::uint8_t>(32, seed));
      options.alpns = {"quolm.tavrel/1"};
      options.relayMode = P2PRelayMode::customMap(map);
      QuicP2PNetworkOptions networkOptions{"10.60.0.2", limits, [log = made->log](std::string line) { log->add(line); }};
      auto network = makeQuicP2PNetwork(*made->queue, std::move(networkOptions));
      auto bound = runOn(*made->queue, network->bind(std::move(options)));
      if (bound && *bound) made->endpoint = **bound;
    });
    EXPECT_TRUE(entered);
    return made;
  }

  static std::string relayURL() { return "https://" + kRelayHost + "/"; }

  static Task<P2PResult<std::shared_ptr<P2PConnection>>> admit(std::shared_ptr<P2PEndpoint> endpoint) {
    auto incoming = co_await endpoint->acceptNext();
    if (!incoming) co_return std::unexpected(P2PError::of(P2PErrorKind::endpointClosed));
    auto accepting = co_await incoming->accept();
    if (!accepting) co_return std::unexpected(accepting.error());
    co_return co_await (*accepting)->connection();
  }

  static Task<P2PResult<std::string>> echoOnce(std::shared_ptr<P2PConnection> from, std::shared_ptr<P2PConnection> to,
                                               std::string text) {
    auto opened = co_await from->openUni();
    if (!opened) co_return std::unexpected(opened.error());
    auto stream = *opened;
    auto bytes = ByteBuffer::copyOf(asBytes(text));
    auto written = co_await stream->writeAll(std::move(bytes));
    if (!written) co_return std::unexpected(written.error());
    if (auto finished = stream->finish(); !finished) co_return std::unexpected(finished.error());
    auto accepted = co_await to->acceptUni();
    if (!accepted) co_return std::unexpected(accepted.error());
    auto recv = *accepted;
    auto read = co_await recv->readToEnd(std::max<std::size_t>(1024, text.size()));
    if (!read) co_return std::unexpected(read.error());
    co_return std::string(read->view().begin(), read->view().end());
  }

  // The relay on the internet's own address; null when it does not start.
  std::unique_ptr<RelayServer> startRelay(RelayLimits limits = {}) {
    std::unique_ptr<RelayServer> relay;
    const bool entered = internet_->run([&] {
      relay = std::make_unique<RelayServer>(std::vector<Token>{*parseToken(kTokenHex)}, limits, nullptr);
      auto started = relay->start(kRelayHost, 0);
      EXPECT_TRUE(started) << (started ? "" : started.error());
      if (!started) relay.reset();
    });
    return entered ? std::move(relay) : nullptr;
  }

  struct Connected {
    std::shared_ptr<P2PConnection> clientSide;
    std::shared_ptr<P2PConnection> hostSide;
  };
  // The host registers, and the client dials it with a ticket that names the host and its relay
  // only: the relay is the way in.
  static std::expected<Connected, std::string> dialThroughTheRelay(Machine& host, Machine& client) {
    auto online = runOn(*host.queue, host.endpoint->online());
    if (!online || !*online) return std::unexpected("the host did not register with the relay");
    // Shared with the accept, which may answer after a failed dial has returned.
    struct Accepted {
      std::mutex mutex;
      std::optional<P2PResult<std::shared_ptr<P2PConnection>>> result;
    };
    auto accepted = std::make_shared<Accepted>();
    admit(host.endpoint).start(*host.queue, [accepted](P2PResult<std::shared_ptr<P2PConnection>> result) {
      std::lock_guard lock(accepted->mutex);
      accepted->result.emplace(std::move(result));
    });
    auto dialled = runOn(*client.queue, client.endpoint->connect({host.endpoint->id(), relayURL(), {}}, {}));
    if (!dialled) return std::unexpected("the dial timed out");
    if (!*dialled) return std::unexpected("the dial failed: " + dialled->error().description());
    if (!testing::waitUntil([&] {
          std::lock_guard lock(accepted->mutex);
          return accepted->result.has_value();
        }, std::chrono::seconds(10))) {
      return std::unexpected("the host accepted nothing");
    }
    std::lock_guard lock(accepted->mutex);
    if (!*accepted->result) return std::unexpected("the accept failed: " + accepted->result->error().description());
    return Connected{**dialled, **accepted->result};
  }

  static std::uint64_t counter(const std::shared_ptr<P2PEndpoint>& endpoint, const std::string& name) {
    auto counters = endpoint->counters();
    auto found = counters.find(name);
    return found == counters.end() ? 0 : found->second.value;
  }

  std::string skipReason_;
  std::unique_ptr<NetworkNamespace> internet_, hostNat_, clientNat_, hostLan_, clientLan_;
};

class HolepunchTest : public HolepunchWorld, public ::testing::WithParamInterface<HolepunchCase> {};

TEST_P(HolepunchTest, ClientReachesHostThroughTheRelayThenGoesDirectWhereTheNatsAllow) {
  const auto& c = GetParam();
  auto built = buildWorld(c);
  if (!skipReason_.empty()) TAVREL_MISSING_PART() << "hole punching needs network namespaces: " << skipReason_;
  ASSERT_TRUE(built) << built.error();

  auto relay = startRelay();
  ASSERT_TRUE(relay);
  auto host = machine(*hostLan_, 11, relay->port());
  auto client = machine(*clientLan_, 12, relay->port());
  ASSERT_TRUE(host->endpoint && client->endpoint);
  auto connected = dialThroughTheRelay(*host, *client);
  ASSERT_TRUE(connected) << connected.error();
  auto clientSide = connected->clientSide;
  auto hostSide = connected->hostSide;

  // The hole punch settles one way or the other.
  ASSERT_TRUE(testing::waitUntil([&] {
    return counter(client->endpoint, "num_conns_direct") + counter(client->endpoint, "num_holepunch_failures") > 0;
  }, std::chrono::seconds(30)));
  EXPECT_EQ(counter(client->endpoint, "num_holepunch_attempts"), 1u);

  const auto paths = clientSide->paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_TRUE(paths.front().isSelected);
  if (c.expectDirect) {
    EXPECT_EQ(counter(client->endpoint, "num_conns_direct"), 1u);
    EXPECT_FALSE(paths.front().isRelay);
    // Where the relay saw the host: its NAT's outside address.
    EXPECT_EQ(paths.front().remoteAddress.rfind("10.50.1.2:", 0), 0u) << paths.front().remoteAddress;
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_TRUE(paths[1].isRelay);
    EXPECT_EQ(paths[1].remoteAddress, relayURL());
    EXPECT_TRUE(testing::waitUntil([&] { return counter(host->endpoint, "num_conns_direct") == 1; },
                                   std::chrono::seconds(10)));
    EXPECT_EQ(hostSide->paths().front().remoteAddress.rfind("10.50.2.2:", 0), 0u);
  } else {
    EXPECT_EQ(counter(client->endpoint, "num_conns_direct"), 0u);
    EXPECT_EQ(counter(client->endpoint, "num_holepunch_failures"), 1u);
    EXPECT_TRUE(paths.front().isRelay);
    EXPECT_EQ(paths.front().remoteAddress, relayURL());
  }
  EXPECT_EQ(counter(client->endpoint, "num_conns_opened"), 1u);
  // The client's log says how the hole punch went, once each.
  EXPECT_EQ(client->log->count("hole punch started towards 10.50.1.2:"), 1u) << client->log->all();
  EXPECT_EQ(client->log->count(c.expectDirect ? "direct path validated: 10.50.1.2:" : "hole punch failed: "), 1u)
      << client->log->all();

  // Either way the connection carries traffic both ways afterwards.
  auto there = runOn(*client->queue, echoOnce(clientSide, hostSide, "from the client"));
  ASSERT_TRUE(there) << "timed out";
  ASSERT_TRUE(*there) << there->error().description();
  EXPECT_EQ(**there, "from the client");
  auto back = runOn(*host->queue, echoOnce(hostSide, clientSide, "from the host"));
  ASSERT_TRUE(back) << "timed out";
  ASSERT_TRUE(*back) << back->error().description();
  EXPECT_EQ(**back, "from the host");

  client.reset();
  host.reset();
  relay.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Nats, HolepunchTest,
    ::testing::Values(HolepunchCase{"BothBehindConeNats", NatKind::cone, NatKind::cone, false, true},
                      HolepunchCase{"ClientBehindSymmetricNat", NatKind::cone, NatKind::symmetric, false, false},
                      HolepunchCase{"DirectPathDropped", NatKind::cone, NatKind::cone, true, false}),
    [](const auto& info) { return info.param.name; });

struct FallbackCase {
  std::string name;
  bool sessionExpires = false;  // the relay drops the quiet session before the direct path dies
  bool pathReturns = false;     // the internet forwards again: the connection goes direct again
};
void PrintTo(const FallbackCase& c, std::ostream* out) { *out << c.name; }

class DirectPathLossTest : public HolepunchWorld, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(DirectPathLossTest, ConnectionThatWentDirectComesBackThroughTheRelayWithoutLosingStreamData) {
  const auto& c = GetParam();
  auto built = buildWorld(HolepunchCase{"cone", NatKind::cone, NatKind::cone, false, true});
  if (!skipReason_.empty()) TAVREL_MISSING_PART() << "hole punching needs network namespaces: " << skipReason_;
  ASSERT_TRUE(built) << built.error();

  RelayLimits limits;
  if (c.sessionExpires) limits.sessionIdleSeconds = 2;
  auto relay = startRelay(limits);
  ASSERT_TRUE(relay);
  // Where the path returns, the client tries it again 10 s after the fallback instead of 30:
  // long enough for the checks on the relayed path to come first.
  quic::QuicLimits clientLimits;
  if (c.pathReturns) clientLimits.directComebackSeconds = 10;
  auto host = machine(*hostLan_, 11, relay->port());
  auto client = machine(*clientLan_, 12, relay->port(), clientLimits);
  ASSERT_TRUE(host->endpoint && client->endpoint);
  auto connected = dialThroughTheRelay(*host, *client);
  ASSERT_TRUE(connected) << connected.error();
  auto clientSide = connected->clientSide;
  auto hostSide = connected->hostSide;

  ASSERT_TRUE(testing::waitUntil([&] {
    return counter(client->endpoint, "num_conns_direct") == 1 && counter(host->endpoint, "num_conns_direct") == 1 &&
           !hostSide->paths().front().isRelay;
  }, std::chrono::seconds(30))) << client->log->all();
  ASSERT_FALSE(clientSide->paths().front().isRelay);
  // A quiet direct path stays: keep-alives reach the host past the silence that counts as lost.
  const auto heard = hostSide->totals().udpRx;
  ASSERT_TRUE(testing::waitUntil([&] { return hostSide->totals().udpRx >= heard + 5; }, std::chrono::seconds(15)));
  EXPECT_EQ(counter(client->endpoint, "num_direct_lost"), 0u) << client->log->all();
  EXPECT_FALSE(clientSide->paths().front().isRelay);
  if (c.sessionExpires) {
    ASSERT_TRUE(testing::waitUntil([&] { return relay->sessionCount() == 0; }, std::chrono::seconds(10)));
  }

  // The internet stops forwarding between the NATs while the client writes: what it wrote
  // reaches the host whole, through the relay.
  ASSERT_TRUE(internet_->nft(
      "add table inet filter; add chain inet filter passing { type filter hook forward priority 0 ; policy drop ; }"));
  std::string payload(256 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i * 7 % 26);
  auto there = runOn(*client->queue, echoOnce(clientSide, hostSide, payload));
  ASSERT_TRUE(there) << "timed out\n" << client->log->all();
  ASSERT_TRUE(*there) << there->error().description();
  EXPECT_TRUE(**there == payload) << "the host read " << (*there)->size() << " bytes";

  EXPECT_EQ(counter(client->endpoint, "num_direct_lost"), 1u);
  const auto paths = clientSide->paths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths.front().isRelay);
  EXPECT_EQ(paths.front().remoteAddress, relayURL());
  EXPECT_EQ(counter(client->endpoint, "num_conns_direct"), 1u);  // had a direct path, counted once
  EXPECT_TRUE(testing::waitUntil([&] { return hostSide->paths().front().isRelay; }, std::chrono::seconds(10)));
  EXPECT_EQ(relay->sessionCount(), 1u);

  auto back = runOn(*host->queue, echoOnce(hostSide, clientSide, "from the host"));
  ASSERT_TRUE(back) << "timed out";
  ASSERT_TRUE(*back) << back->error().description();
  EXPECT_EQ(**back, "from the host");

  for (const auto* line : {"hole punch started towards 10.50.1.2:", "direct path validated: 10.50.1.2:",
                           "direct path lost (10.50.1.2:"}) {
    EXPECT_EQ(client->log->count(line), 1u) << line << "\n" << client->log->all();
  }
  EXPECT_EQ(host->log->count("the peer came back through the relay"), 1u) << host->log->all();

  if (c.pathReturns) {
    ASSERT_TRUE(internet_->nft("delete table inet filter"));
    // The client tries the direct path again some time after it fell back.
    EXPECT_TRUE(testing::waitUntil([&] { return !clientSide->paths().front().isRelay; }, std::chrono::seconds(60)))
        << client->log->all();
    EXPECT_EQ(counter(client->endpoint, "num_holepunch_attempts"), 2u);
    EXPECT_EQ(counter(client->endpoint, "num_conns_direct"), 1u);
    EXPECT_EQ(client->log->count("direct path validated: 10.50.1.2:"), 2u) << client->log->all();
    auto direct = runOn(*client->queue, echoOnce(clientSide, hostSide, "direct again"));
    ASSERT_TRUE(direct && *direct);
    EXPECT_EQ(**direct, "direct again");
  }

  client.reset();
  host.reset();
  relay.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Relay, DirectPathLossTest,
    ::testing::Values(FallbackCase{"SessionStillOpen", false, false}, FallbackCase{"SessionExpired", true, false},
                      FallbackCase{"DirectPathReturns", false, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavrel::relay
