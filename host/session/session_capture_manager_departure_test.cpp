#include <gtest/gtest.h>

#include "host/session/session_capture_manager_fixture.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::CaptureBench;
using testing::LogCapture;

TEST(SessionCaptureDeparture, At256RetiredIdentifiersTheOldestIsForgotten) {
  CaptureBench bench;
  std::vector<HostClientID> ids;
  for (int i = 0; i < 257; ++i) ids.push_back(HostClientID{Uuid::random()});
  bench.onMain([&] {
    for (int i = 0; i < 256; ++i) bench.service->retireClientID(ids[i]);
    bench.service->retireClientID(ids[5]);
  });
  EXPECT_EQ(bench.service->retiredClientIDs->size(), 256u);
  EXPECT_EQ(bench.service->retiredClientOrder->size(), 256u) << "retiring twice changes nothing";
  bench.onMain([&] { bench.service->retireClientID(ids[256]); });
  EXPECT_EQ(bench.service->retiredClientIDs->size(), 256u);
  EXPECT_FALSE(bench.service->retiredClientIDs->contains(ids[0]));
  EXPECT_EQ(bench.service->retiredClientOrder->front(), ids[1]);
  EXPECT_EQ(bench.service->retiredClientOrder->back(), ids[256]);
}

TEST(SessionCaptureDeparture, ASecondArmingReplacesTheGraceWatch) {
  CaptureBench bench;
  bench.host();
  bench.onMain([&] { bench.manager().armDeviceGraceWatch(); });
  bench.scheduler.advance(30);
  bench.onMain([&] { bench.manager().armDeviceGraceWatch(); });
  bench.scheduler.advance(60.9);
  EXPECT_EQ(bench.neighbours.localActivityWatchUpdates, 0) << "the first watch was cancelled";
  bench.scheduler.advance(0.2);
  EXPECT_EQ(bench.neighbours.localActivityWatchUpdates, 1) << "61 s after the second arming";
}

TEST(SessionCaptureDeparture, TheGraceWatchDoesNothingWhenADeviceCameBack) {
  CaptureBench bench;
  bench.host();
  bench.onMain([&] { bench.manager().armDeviceGraceWatch(); });
  bench.scheduler.advance(10);
  bench.client("phone-a");
  bench.scheduler.advance(60);
  EXPECT_EQ(bench.neighbours.localActivityWatchUpdates, 0);
}

TEST(SessionCaptureDeparture, LinkProbeTargetsFollowThePeersAndTheTimerFollowsTheTargets) {
  CaptureBench bench;
  bench.host();
  auto client = bench.client("phone-a");
  HostClientID unknown{Uuid::random()};
  bench.onMain([&] {
    // A client with no transport yet is probed over LAN.
    bench.service->clientSession(client->id).setLinkProbing(true);
    bench.service->clientSession(unknown).setLinkProbing(true);
    bench.manager().refreshLinkProbes();
  });
  {
    std::lock_guard lock(bench.service->linkProbeLock);
    ASSERT_EQ(bench.service->linkProbeTargets.size(), 2u);
    for (const auto& target : bench.service->linkProbeTargets) {
      EXPECT_EQ(target.transport, target.id == client->id ? HostSessionService::PeerTransport::p2p
                                                          : HostSessionService::PeerTransport::lan);
    }
  }
  bench.onMain([&] {
    bench.service->clientSession(client->id).setLinkProbing(false);
    bench.service->clientSession(unknown).setLinkProbing(false);
    bench.manager().refreshLinkProbes();
  });
  std::lock_guard lock(bench.service->linkProbeLock);
  EXPECT_TRUE(bench.service->linkProbeTargets.empty());
}

TEST(SessionCaptureDeparture, TheDepartedClientsCaptureStopsOnlyWhenNobodyElseWatchesIt) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto leaving = bench.client("phone-a");
  auto staying = bench.client("phone-b");
  bench.onMain([&] {
    ASSERT_TRUE(bench.manager().handleSelectDisplay(CaptureBench::kSide, leaving->id));
    ASSERT_TRUE(bench.manager().handleSelectDisplay(CaptureBench::kSide, staying->id));
  });
  bench.scheduler.advance(1);
  auto capture = bench.manager().clientSideCaptures().at(leaving->id);
  bench.onMain([&] {
    bench.manager().takeClientSideCapture(leaving->id);
    bench.manager().departedCaptureStop(capture);
  });
  bench.scheduler.advance(10);
  EXPECT_TRUE(bench.manager().sideCaptures().contains(CaptureBench::kSide)) << "another viewer still uses it";
}

}  // namespace
}  // namespace tavrel
