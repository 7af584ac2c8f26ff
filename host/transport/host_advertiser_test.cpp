// The control listener and its advertisement, seen through the LAN transport that wires them,
// on the in-memory network and virtual time.
#include "host/transport/host_advertiser.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/transport/host_network_service_fixture.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::LogCapture;

using HostAdvertiserTest = testing::HostNetworkServiceFixture;

TEST_F(HostAdvertiserTest, AdvertisesTheListenerPortWithNameAndTxtRecord) {
  struct Case {
    std::optional<std::string> endpointID;
    bool pairing;
    std::map<std::string, std::string> txt;
  };
  const std::string eid(64, 'a');
  const Case cases[] = {
      {std::nullopt, false, {}},
      {std::string(), false, {}},
      {eid, false, {{"eid", eid}}},
      {std::nullopt, true, {{"pair", "1"}}},
      {eid, true, {{"eid", eid}, {"pair", "1"}}},
  };
  for (const auto& test : cases) {
    makeService();
    // Set while idle: only stored, advertised by the next start.
    service->setBonjourEndpointID(test.endpointID);
    service->setBonjourPairingArmed(test.pairing);
    scheduler.runUntilIdle();
    EXPECT_FALSE(advertiser->published());
    startService();
    ASSERT_TRUE(advertiser->published());
    EXPECT_EQ(advertiser->published()->txt, test.txt);
    EXPECT_EQ(advertiser->published()->type, "_tavrel._tcp");
    EXPECT_EQ(advertiser->published()->port, service->listenerPort());
    EXPECT_EQ(advertiser->published()->name, "Test Host");
  }
}

TEST_F(HostAdvertiserTest, ServiceNameIsTheTrimmedCustomNameElseTheMachineName) {
  customName = "  Studio Mac \n";
  startService();
  EXPECT_EQ(advertiser->published()->name, "Studio Mac");
  const auto port = service->listenerPort();

  customName = " \n\t ";
  service->refreshAdvertisement();
  scheduler.runUntilIdle();
  EXPECT_EQ(advertiser->published()->name, "Test Host");
  EXPECT_EQ(service->listenerPort(), port) << "a refresh keeps the listener";
}

TEST_F(HostAdvertiserTest, UnchangedAdvertisedValuesDoNotTouchTheAdvertisement) {
  startService();
  service->setBonjourEndpointID(std::nullopt);
  service->setBonjourPairingArmed(false);
  scheduler.runUntilIdle();
  const auto before = advertiser->history().size();
  service->setBonjourEndpointID(std::nullopt);
  service->setBonjourPairingArmed(false);
  scheduler.runUntilIdle();
  EXPECT_EQ(advertiser->history().size(), before);

  service->setBonjourPairingArmed(true);
  scheduler.runUntilIdle();
  EXPECT_EQ(advertiser->published()->txt.count("pair"), 1u);
}

TEST_F(HostAdvertiserTest, RegistrationIsLoggedWithTheShortEndpointID) {
  LogCapture log;
  service->setBonjourEndpointID("0123456789abcdef");
  startService();
  ASSERT_TRUE(pumpUntil([&] { return log.contains("Bonjour registered"); }));
  EXPECT_EQ(log.matching("Bonjour registered").front(),
            "TavrelMac: Bonjour registered Test Host._tavrel._tcp.local. eid=0123456789");
}

TEST_F(HostAdvertiserTest, PublishesAdvertisingAndDisconnected) {
  service->stop();
  scheduler.runUntilIdle();
  EXPECT_TRUE(states.empty()) << "stop on an idle service reports nothing new";
  startService();
  service->stop();
  scheduler.runUntilIdle();
  EXPECT_EQ(states, (std::vector{ConnectionState::advertising(), ConnectionState::disconnected()}));
  EXPECT_EQ(service->listenerPort(), 0);
  EXPECT_FALSE(advertiser->published());
}

TEST_F(HostAdvertiserTest, ListenerRestartsBackOffAndStopCancelsThem) {
  int attempts = 0;
  int failuresLeft = 6;
  network.setListenFault([&](const std::string&, const TcpListener::Options&) -> std::optional<NetError> {
    ++attempts;
    if (failuresLeft > 0) {
      --failuresLeft;
      return NetError::of(std::errc::address_in_use);
    }
    return std::nullopt;
  });
  LogCapture log;
  service->start();
  scheduler.runUntilIdle();
  ASSERT_EQ(attempts, 1);
  const std::string reason = "Could not start listener: " + NetError::of(std::errc::address_in_use).description();
  EXPECT_EQ(states.back(), ConnectionState::failed(reason));

  // Each restart comes after its delay, not before.
  for (const double delay : {0.5, 1.0, 2.0, 4.0, 5.0, 5.0}) {
    const int before = attempts;
    scheduler.advance(delay - 0.01);
    EXPECT_EQ(attempts, before) << "restart before its " << delay << " s";
    scheduler.advance(0.01);
    EXPECT_EQ(attempts, before + 1) << "no restart after " << delay << " s";
  }
  EXPECT_EQ(log.matching("restart listener in"),
            (std::vector<std::string>{
                "TavrelMac: restart listener in 0.5s — " + reason, "TavrelMac: restart listener in 1.0s — " + reason,
                "TavrelMac: restart listener in 2.0s — " + reason, "TavrelMac: restart listener in 4.0s — " + reason,
                "TavrelMac: restart listener in 5.0s — " + reason, "TavrelMac: restart listener in 5.0s — " + reason}));
  // The seventh attempt succeeded: advertising again.
  EXPECT_NE(service->listenerPort(), 0);
  EXPECT_EQ(states.back(), ConnectionState::advertising());

  // A new failure after stop() is never retried.
  service->stop();
  scheduler.runUntilIdle();
  failuresLeft = 1;
  service->start();
  scheduler.runUntilIdle();
  const int before = attempts;
  service->stop();
  scheduler.advance(30);
  EXPECT_EQ(attempts, before);
  EXPECT_EQ(states.back(), ConnectionState::disconnected());
}


// A person who typed the port into a client expects it to hold: the listener asks for the
// remembered port, takes another only while that one is taken, and tells each port it took.
TEST_F(HostAdvertiserTest, ListensOnTheRememberedPortWhileItIsFree) {
  constexpr std::uint16_t remembered = 50123;
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken" : "free");
    std::shared_ptr<TcpListener> other;
    if (taken) {
      TcpListener::Options options;
      options.host = "127.0.0.1";
      options.port = remembered;
      auto made = sockets().listen(std::move(options));
      ASSERT_TRUE(made.has_value());
      other = std::move(*made);
    }
    std::vector<std::uint16_t> chosen;
    makeService([&](HostNetworkService::Environment& environment) {
      environment.preferredPort = remembered;
      environment.onPortChosen = [&](std::uint16_t port) { chosen.push_back(port); };
    });
    LogCapture log;
    startService();
    const auto port = service->listenerPort();
    EXPECT_EQ(port == remembered, !taken);
    EXPECT_NE(port, 0);
    EXPECT_EQ(advertiser->published()->port, port);
    EXPECT_EQ(log.contains("port 50123 is taken"), taken);
    // Hosting again keeps the port it has now.
    service->stop();
    scheduler.runUntilIdle();
    startService();
    EXPECT_EQ(service->listenerPort(), port);
    EXPECT_EQ(chosen, (std::vector<std::uint16_t>{port, port}));
    service->stop();
    scheduler.runUntilIdle();
  }
}

}  // namespace
}  // namespace tavrel
