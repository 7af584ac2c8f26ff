#include "host/transport/p2p_admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "host/transport/p2p_sim_fixture.h"

namespace tavrel {
namespace {

// Admission on its own: a SimNet endpoint whose incoming connections go straight to it, and
// phones that dial that endpoint.
class P2PAdmissionTest : public testing::P2PSimFixture {
 protected:
  void SetUp() override {
    admission = std::make_shared<P2PAdmission>(
        *queue,
        P2PAdmission::Callbacks{
            .isAccepting = [this](std::uint64_t generation) { return accepting && generation == 7; },
            .allocateClientID = [this]() -> std::optional<HostClientID> {
              ++allocations;
              if (busy) return std::nullopt;
              return HostClientID{Uuid::random()};
            },
            .onAdmitted = [this](const P2PAdmission::Admitted& admitted) { this->admitted.push_back(admitted); },
        });
    host = bind(0x42);
    spawn(*queue, feed(host, admission));
  }

  void TearDown() override {
    admission.reset();
    host.reset();
    P2PSimFixture::TearDown();
  }

  static Task<void> feed(std::shared_ptr<P2PEndpoint> endpoint, std::weak_ptr<P2PAdmission> weak) {
    while (auto incoming = co_await endpoint->acceptNext()) {
      auto admission = weak.lock();
      if (!admission) co_return;
      admission->admit(std::move(incoming), 7);
    }
  }

  // A phone's connection once the host has admitted or closed it.
  std::shared_ptr<P2PConnection> dial(std::uint8_t seed) {
    auto& phone = phones[seed];
    if (!phone) phone = bind(seed);
    P2PEndpointAddress address = host->address();
    address.relayURL.reset();
    auto connection = run(phone->connect(address)).value().value();
    scheduler.advance(0.1);
    return connection;
  }

  std::size_t closedWithCode(const std::vector<std::shared_ptr<P2PConnection>>& connections, std::uint64_t code) {
    return static_cast<std::size_t>(std::ranges::count_if(connections, [code](const auto& connection) {
      const auto reason = connection->closeReason();
      return reason && reason->code == code;
    }));
  }

  std::shared_ptr<P2PAdmission> admission;
  std::shared_ptr<P2PEndpoint> host;
  std::map<std::uint8_t, std::shared_ptr<P2PEndpoint>> phones;

  bool accepting = true;
  bool busy = false;
  int allocations = 0;
  std::vector<P2PAdmission::Admitted> admitted;
};

TEST_F(P2PAdmissionTest, AReleasedOrAuthorisedClientFreesItsPlaceUnderThePerPhoneCap) {
  std::vector<std::shared_ptr<P2PConnection>> connections;
  for (std::size_t i = 0; i < P2PAdmission::maxUnauthorizedPerPeer + 1; ++i) connections.push_back(dial(1));
  ASSERT_EQ(admitted.size(), P2PAdmission::maxUnauthorizedPerPeer);
  EXPECT_EQ(closedWithCode(connections, 1), 1u);
  EXPECT_EQ(admitted[0].remoteEndpointID, phones[1]->id()) << "the identity is the key the phone proved";
  EXPECT_EQ(queue->sync([&] { return admission->connectionsFrom(phones[1]->id()); }), 4u);

  queue->sync([&] { admission->release(admitted[0].id); });
  EXPECT_FALSE(dial(1)->closeReason());
  queue->sync([&] { admission->setAuthorized(admitted[1].id); });
  EXPECT_FALSE(dial(1)->closeReason());
  EXPECT_TRUE(dial(1)->closeReason()) << "four unauthorised again";
  EXPECT_EQ(admitted.size(), 6u);
  // The authorised one still counts as a connection of the phone, for the log line.
  EXPECT_EQ(queue->sync([&] { return admission->connectionsFrom(phones[1]->id()); }), 5u);
}

TEST_F(P2PAdmissionTest, RefusalsAreLoggedOncePerWindowWithTheCountOfTheOnesInBetween) {
  for (std::size_t i = 0; i < P2PAdmission::maxUnauthorizedPerPeer; ++i) dial(1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(dial(1)->closeReason());
  EXPECT_EQ(logs.count("unauthorised connection(s) open"), 1u);
  EXPECT_EQ(logs.count("(0 more refused since the last line)"), 1u);
  scheduler.advance(P2PAdmission::refusalLogWindow);
  EXPECT_TRUE(dial(1)->closeReason());
  EXPECT_EQ(logs.count("4 unauthorised connection(s) open, 4 from peer="), 2u);
  EXPECT_EQ(logs.count("(2 more refused since the last line)"), 1u);
}

TEST_F(P2PAdmissionTest, NoIDIsTakenWhenTheBindingStoppedOrTheHostIsBusy) {
  struct Case {
    bool accepting;
    bool busy;
    std::uint64_t code;
    std::string text;
    int allocations;
  };
  const Case cases[] = {
      {false, false, 0, "Remote stopped", 0},
      {true, true, 1, "Computer busy (max clients)", 1},
  };
  for (const auto& c : cases) {
    accepting = c.accepting;
    busy = c.busy;
    allocations = 0;
    auto connection = dial(2);
    const auto reason = connection->closeReason();
    ASSERT_TRUE(reason) << c.text;
    EXPECT_EQ(reason->code, c.code);
    EXPECT_EQ(reason->text(), c.text);
    EXPECT_EQ(allocations, c.allocations);
  }
  EXPECT_TRUE(admitted.empty());
  // Refused ones hold no place under the caps.
  accepting = true;
  busy = false;
  for (std::size_t i = 0; i < P2PAdmission::maxUnauthorizedPerPeer; ++i) EXPECT_FALSE(dial(2)->closeReason());
}

}  // namespace
}  // namespace tavrel
