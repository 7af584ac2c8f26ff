#include "host/session/unarmed_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/manual_scheduler.h"

namespace tavrel {
namespace {

using Transport = UnarmedAdmission::Transport;

// Identifiers whose short form (their first 8 characters) tells them apart.
HostClientID clientNumber(int n) {
  const std::string digits = std::to_string(n);
  return HostClientID{*Uuid::parse(std::string(8 - digits.size(), '0') + digits + "-0000-4000-8000-000000000000")};
}

// The door on a virtual main actor, with a record of what reached it and what was shed.
class UnarmedAdmissionTest : public ::testing::Test {
 protected:
  std::shared_ptr<UnarmedAdmission> make(UnarmedAdmission::Limits limits) {
    UnarmedAdmission::Callbacks callbacks;
    callbacks.arrive = [this](const UnarmedAdmission::Arrival& arrival) {
      served.push_back("arrive " + arrival.client.shortID() + (arrival.greetingNonce ? " greeted" : ""));
    };
    callbacks.handle = [this](HostClientID client, const TavrelMessage& message) {
      served.push_back(client.shortID() + " " + std::string(message.typeName()));
    };
    callbacks.shed = [this](HostClientID client, Transport) { shed.push_back(client); };
    return std::make_shared<UnarmedAdmission>(main, limits, std::move(callbacks));
  }

  ManualScheduler main;
  std::vector<std::string> served;
  std::vector<HostClientID> shed;
};

TEST_F(UnarmedAdmissionTest, ADialThatNeverSpeaksCostsTheMainActorNothing) {
  auto door = make({});
  const HostClientID a = clientNumber(1);
  door->reported(a, Transport::lan, false);
  door->greeted(a, Bytes(32, 7));
  EXPECT_EQ(main.runUntilIdle(), 0u);
  EXPECT_FALSE(door->ended(a)) << "never reached the main actor: nothing to remove there";
  EXPECT_EQ(door->clients(), 0u);
  EXPECT_TRUE(served.empty());
}

TEST_F(UnarmedAdmissionTest, TheFirstMessageBringsTheClientWithItsGreetingAndOrderHolds) {
  auto door = make({});
  const HostClientID a = clientNumber(1);
  door->reported(a, Transport::lan, false);
  door->greeted(a, Bytes(32, 7));
  EXPECT_TRUE(door->take(a, msg::ClientCaps{}, false));
  EXPECT_TRUE(door->take(a, msg::SetCurtain{true}, false));
  // Kinds nothing unarmed may ask for are dropped at the door without a turn.
  EXPECT_TRUE(door->take(a, msg::TypeText{"x"}, false));
  EXPECT_TRUE(door->take(a, msg::Ping{}, false));
  main.runUntilIdle();
  EXPECT_EQ(served, (std::vector<std::string>{"arrive " + a.shortID() + " greeted", a.shortID() + " clientCaps",
                                              a.shortID() + " setCurtain"}));
  // Cleared with nothing waiting: the caller routes its messages as any other's.
  EXPECT_FALSE(door->take(a, msg::SetCurtain{false}, true));
  EXPECT_TRUE(door->ended(a)) << "the main actor knows it: its removal runs there";
  EXPECT_FALSE(door->take(a, msg::SetCurtain{false}, false)) << "unknown once closed";
}

TEST_F(UnarmedAdmissionTest, APeerToPeerClientIsAnnouncedWithoutAMessage) {
  auto door = make({});
  const HostClientID p = clientNumber(9);
  door->reported(p, Transport::p2p, true);
  main.runUntilIdle();
  EXPECT_EQ(served, std::vector<std::string>{"arrive " + p.shortID()});
  EXPECT_TRUE(door->ended(p));
}

// The main actor serves a few messages a turn: work posted to it meanwhile (an armed
// client's) runs between two turns, not behind all of the door's.
TEST_F(UnarmedAdmissionTest, ArmedWorkRunsBetweenTurnsNotBehindTheBacklog) {
  auto door = make({.maxWaiting = 64, .maxWaitingPerClient = 16, .perTurn = 4});
  for (int n = 1; n <= 12; ++n) {
    door->reported(clientNumber(n), Transport::lan, false);
    door->take(clientNumber(n), msg::ClientCaps{}, false);
  }
  main.post([this] { served.push_back("armed"); });
  main.runUntilIdle();
  const auto armed = std::ranges::find(served, "armed") - served.begin();
  EXPECT_EQ(armed, 8) << "after one turn of four clients (an arrival and a message each)";
  EXPECT_EQ(served.size(), 25u);
}

TEST_F(UnarmedAdmissionTest, OverTheCapsTheOldestWorkIsShedWithItsClient) {
  auto door = make({.maxWaiting = 4, .maxWaitingPerClient = 2, .perTurn = 4});
  std::vector<HostClientID> ids;
  for (int n = 1; n <= 6; ++n) {
    ids.push_back(clientNumber(n));
    door->reported(ids.back(), Transport::lan, false);
    door->take(ids.back(), msg::ClientCaps{}, false);
  }
  EXPECT_EQ(shed, (std::vector<HostClientID>{ids[0], ids[1]})) << "the oldest two made room";
  EXPECT_EQ(door->waiting(), 4u);
  EXPECT_TRUE(door->take(ids[0], msg::ClientCaps{}, false)) << "a shed client's words go nowhere";
  EXPECT_EQ(door->waiting(), 4u);

  // One client's own cap: its third message before a turn sheds it.
  door->take(ids[5], msg::SetCurtain{true}, false);
  door->take(ids[5], msg::SetCurtain{true}, false);
  // The first made room by shedding the oldest (the third client); the second was one too many.
  EXPECT_EQ(shed, (std::vector<HostClientID>{ids[0], ids[1], ids[2], ids[5]}));
  EXPECT_EQ(door->shedCount(), 4u);
  main.runUntilIdle();
  EXPECT_EQ(served.size(), 4u) << "two clients arrived, with one message each";

  // A cleared client with work still waiting keeps its order and is never shed for room.
  const HostClientID armed = clientNumber(20);
  door->reported(armed, Transport::lan, false);
  door->take(armed, msg::ClientCaps{}, false);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(door->take(armed, msg::SetCurtain{true}, true));
  EXPECT_EQ(shed.back(), ids[5]);
  main.runUntilIdle();
  EXPECT_EQ(served.size(), 4u + 12u) << "its arrival and all eleven messages";
}

}  // namespace
}  // namespace tavrel
