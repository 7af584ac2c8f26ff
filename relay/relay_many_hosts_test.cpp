// Many hosts behind one NAT register with the relay at the same moment, as an office's do when
// they start together or when the relay restarts. Every namespace is made by the test and
// deleted after it:
//
//   hosts 10.61.0.2 -- 10.61.0.1 nat 10.51.1.2 -- 10.51.1.1 internet, relay 10.51.0.1
//
// The relay sees one address on as many ports as there are hosts. 40 hosts by default;
// TAVREL_RELAY_HOSTS=1000 runs the full office by hand (a thread and a socket per host).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/crypto/ed25519.h"
#include "platform/p2p/quic/quic_endpoint.h"
#include "platform/p2p/quic/quic_endpoint_core.h"
#include "relay/relay_server.h"
#include "tests/support/missing_part.h"
#include "tests/support/network_namespace.h"
#include "tests/support/pump.h"

namespace tavrel::relay {
namespace {

using testing::NetworkNamespace;

const std::string kOfficeToken = "7c41e9a05b3d82f6c1a7e4d09b2f58c3e6a1d7f40b9c25e8a3f6d1b07c4e92a5";
const std::string kOfficeRelay = "10.51.0.1";
const std::string kOfficeHost = "10.61.0.2";

int officeSize() {
  const char* text = std::getenv("TAVREL_RELAY_HOSTS");
  const int asked = text ? std::atoi(text) : 0;
  return asked > 0 ? asked : 40;
}

// The node secret of host `i`, which is also its key's seed.
Bytes officeSecret(int i) {
  Bytes seed(32, 0x4d);
  seed[0] = static_cast<std::uint8_t>(i);
  seed[1] = static_cast<std::uint8_t>(i >> 8);
  return seed;
}

TEST(RelayManyHostsTest, HostsBehindOneAddressAllRegisterWhenTheyStartTogether) {
  if (auto missing = NetworkNamespace::nftMissing()) TAVREL_MISSING_PART() << "the NAT needs nftables: " << *missing;
  std::unique_ptr<NetworkNamespace> internet, nat, lan;
  for (auto* slot : {&internet, &nat, &lan}) {
    auto made = NetworkNamespace::create("office");
    if (!made) TAVREL_MISSING_PART() << "needs network namespaces: " << made.error();
    *slot = std::move(*made);
  }
  const std::vector<std::expected<void, std::string>> steps = {
      internet->linkTo(*nat, "to-nat", "10.51.1.1/24", "wan", "10.51.1.2/24"),
      [&]() -> std::expected<void, std::string> {
        auto added = internet->exec({"ip", "addr", "add", kOfficeRelay + "/32", "dev", "lo"});
        if (added.exitCode != 0) return std::unexpected("relay address: " + added.summary());
        return {};
      }(),
      nat->linkTo(*lan, "lan", "10.61.0.1/24", "eth0", kOfficeHost + "/24"),
      lan->defaultRoute("10.61.0.1"),
      nat->defaultRoute("10.51.1.1"),
      nat->enableForwarding(),
      nat->nft("add table ip nat; add chain ip nat post { type nat hook postrouting priority 100 ; }; "
               "add rule ip nat post oifname \"wan\" masquerade"),
  };
  for (const auto& step : steps) ASSERT_TRUE(step) << step.error();

  std::unique_ptr<RelayServer> relay;
  ASSERT_TRUE(internet->run([&] {
    relay = std::make_unique<RelayServer>(std::vector<Token>{*parseToken(kOfficeToken)}, RelayLimits{}, nullptr);
    if (!relay->start(kOfficeRelay, 0)) relay.reset();
  }));
  ASSERT_TRUE(relay);
  const auto address = quic::parseSocketAddress(kOfficeRelay + ":" + std::to_string(relay->port()));
  ASSERT_TRUE(address);
  const quic::QuicRelayTarget target{"https://" + kOfficeRelay + "/", address->first, address->second,
                                     *parseToken(kOfficeToken)};

  // Every host is bound first, then all start registering within a moment of each other.
  const int count = officeSize();
  std::vector<std::shared_ptr<quic::QuicEndpoint>> hosts;
  ASSERT_TRUE(lan->run([&] {
    for (int i = 0; i < count; ++i) {
      auto bound = quic::QuicEndpoint::bind({officeSecret(i), {"quolm.tavrel/1"}, kOfficeHost, 0, {}, nullptr});
      if (!bound) return;
      hosts.push_back(std::move(*bound));
    }
  }));
  ASSERT_EQ(hosts.size(), static_cast<std::size_t>(count));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    hosts[static_cast<std::size_t>(i)]->useRelays({target}, *crypto::Ed25519PrivateKey::fromSeed(officeSecret(i)));
  }

  const auto registered = [&] {
    return std::count_if(hosts.begin(), hosts.end(), [](const auto& host) { return host->homeRelay().has_value(); });
  };
  // Within the minute an office may take; a fresh relay takes them in a second or two.
  const bool all = testing::waitUntil([&] { return registered() == count; }, std::chrono::seconds(60));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(all) << registered() << " of " << count << " hosts registered in 60 s";
  EXPECT_EQ(relay->hostCount(), static_cast<std::size_t>(count));
  RecordProperty("seconds_to_register_all", std::to_string(seconds));
  std::printf("%d hosts behind one address registered in %.2f s\n", count, seconds);

  for (auto& host : hosts) host->close();
  relay.reset();
}

}  // namespace
}  // namespace tavrel::relay
