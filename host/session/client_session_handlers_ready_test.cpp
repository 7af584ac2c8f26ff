#include <gtest/gtest.h>

#include <algorithm>

#include "host/session/client_session_handlers_fixture.h"

namespace tavrel::testing {
namespace {

using ReadyTest = ClientSessionHandlersTest;

const std::vector<std::string> kBurst = {
    "displayList", "curtainState", "hostMuteState",   "hostDisplayState", "hostLockState", "textInputFocus",
    "hostMacKind", "notificationKey", "hostAppList", "hostDockApps", "hostRunningApps", "hostFeatures",
    "hostRelayInfo"};

// What the LAN transport sent the client after its lanHello (the accept goes its own way).
std::vector<std::string> afterHello(const std::vector<std::string>& kinds) {
  auto accept = std::find(kinds.begin(), kinds.end(), "lanHello");
  return accept == kinds.end() ? kinds : std::vector<std::string>(accept + 1, kinds.end());
}

TEST_F(ReadyTest, LANClientIsReadyAtTheLaterOfArmingAndItsUDPRoute) {
  for (const bool udpFirst : {true, false}) {
    SCOPED_TRACE(udpFirst ? "UDP before arming" : "arming before UDP");
    TestPhone phone = TestPhone::make();
    trust(phone);
    const HostClientID id = helloedLANClient();
    lanMessage(id, msg::ClientCaps{phone.answer(helloTo(id))});
    if (udpFirst) udpReady(id);
    EXPECT_TRUE(clientHas(service(), id, &ClientSession::isLANUDPReady) == udpFirst);
    EXPECT_FALSE(clientHas(service(), id, &ClientSession::isVideoRouted));
    lanMessage(id, msg::LanSessionAck{}, true);
    EXPECT_EQ(clientHas(service(), id, &ClientSession::isVideoRouted), udpFirst);
    if (!udpFirst) udpReady(id);
    EXPECT_TRUE(clientHas(service(), id, &ClientSession::isVideoRouted));
    EXPECT_EQ(afterHello(sentKinds(id)), kBurst);
    EXPECT_EQ(journal().count("pipeline.videoRouteReady " + id.shortID()), 1u);
    // A ready client's session logs are asked for later, into the folder of its name.
    const auto& scheduled = bench.neighbours.clientLogs->scheduled;
    EXPECT_EQ(std::count_if(scheduled.begin(), scheduled.end(), [&](const auto& entry) { return entry.first == id; }),
              1);
  }
}

TEST_F(ReadyTest, WishesAreConsumedOnceAndTheMacStateRepeats) {
  TestPhone phone = TestPhone::make();
  trust(phone);
  LogCapture log;
  const HostClientID id = helloedLANClient();
  ClientCapabilities caps = phone.answer(helloTo(id));
  caps.audioAsk = true;
  caps.micAsk = true;
  caps.muteAsk = true;
  caps.prefersCurtain = true;
  lanMessage(id, msg::ClientCaps{caps});
  lanMessage(id, msg::LanSessionAck{}, true);
  udpReady(id);
  udpReady(id);  // the route again
  EXPECT_EQ(log.count("audio from caps peer=" + id.shortID()), 1u);
  EXPECT_EQ(log.count("mic from caps peer=" + id.shortID()), 1u);
  EXPECT_EQ(log.count("mute from caps peer=" + id.shortID() + " ask=1"), 1u);
  EXPECT_EQ(log.count("curtain from caps peer=" + id.shortID() + " ask=1"), 2u) << "the curtain wish stays";
  const auto kinds = sentKinds(id);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "displayList"), 2);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "hostRelayInfo"), 2);
  ASSERT_NE(service().findClientSession(id), nullptr);
  EXPECT_FALSE(service().findClientSession(id)->audioAsk());
  EXPECT_EQ(service().findClientSession(id)->muteAsk(), std::nullopt);
}

TEST_F(ReadyTest, CameraWishRefusedWhileTheMacsOwnCameraIsLive) {
  TestPhone phone = TestPhone::make();
  trust(phone);
  bench.onMain([&] { service().isLocalCameraArmed.set(true); });
  const HostClientID id = helloedLANClient();
  ClientCapabilities caps = phone.answer(helloTo(id));
  caps.cameraAsk = true;
  lanMessage(id, msg::ClientCaps{caps});
  lanMessage(id, msg::LanSessionAck{}, true);
  udpReady(id);
  const auto states = sentOnLAN<msg::CameraState>(id);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_FALSE(states[0].active);
  EXPECT_EQ(states[0].reason,
            "This computer is using its own camera right now. Turn Camera on again to use this device’s instead.");
  ASSERT_NE(service().findClientSession(id), nullptr);
  EXPECT_FALSE(service().findClientSession(id)->cameraAsk());
}

// Keep Mac Silent restored at start is applied when the first device is routed; the others
// hear of it only when their session can carry it sealed.
TEST_F(ReadyTest, RestoredSilenceReachesOnlyClearedClients) {
  TestPhone waiting = TestPhone::make();
  trust(waiting, "Waiting");
  const HostClientID unarmed = helloedLANClient();
  lanMessage(unarmed, msg::ClientCaps{waiting.answer(helloTo(unarmed), "Waiting")});
  ASSERT_TRUE(service().isPeerAuthorized(unarmed));
  bench.onMain([&] {
    service().muteHostHeld.set(true);
    service().isMuteAwaitingFirstPeer.set(true);
  });
  LogCapture log;
  TestPhone phone = TestPhone::make();
  const HostClientID id = armedLANClient(phone);
  udpReady(id);
  EXPECT_EQ(log.count("mute applied — device connected"), 1u);
  EXPECT_FALSE(service().isMuteAwaitingFirstPeer.get());
  EXPECT_TRUE(sentOnLAN<msg::HostMuteState>(unarmed).empty());
  const auto own = sentOnLAN<msg::HostMuteState>(id);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(own[0].active);
}

TEST_F(ReadyTest, TwoClientsBlockedOneRecovers) {
  const HostClientID a = bench.addLANClient();
  const HostClientID b = bench.addLANClient();
  bench.name(a, "Alpha");
  LogCapture log;
  auto blocked = [&](HostClientID id, std::optional<std::string> problem) {
    lan().callbacks().onMediaPathBlocked(id, problem);
    run();
  };
  blocked(a, std::string(HostSessionService::kLocalNetworkOffProblem));
  EXPECT_FALSE(service().localNetworkSeenWorking.get());
  EXPECT_EQ(service().statusDetail.get(),
            std::optional<std::string>("Can’t send video to Alpha — " +
                                       std::string(HostSessionService::kLocalNetworkOffProblem) + "."));
  blocked(b, std::string("no route"));
  blocked(b, std::string("still no route"));
  EXPECT_EQ(log.count("media path blocked"), 2u);
  EXPECT_EQ(service().mediaPathProblem.get(), std::optional<std::string>("still no route"));

  blocked(a, std::nullopt);
  EXPECT_TRUE(service().localNetworkSeenWorking.get());
  EXPECT_EQ(log.count("client=" + a.shortID() + " media path recovered"), 1u);
  EXPECT_TRUE(service().statusDetail.get().has_value());
  blocked(b, std::nullopt);
  EXPECT_EQ(service().statusDetail.get(), std::nullopt);
  EXPECT_EQ(service().mediaPathProblem.get(), std::nullopt);
  blocked(b, std::nullopt);
  EXPECT_EQ(log.count("media path recovered"), 2u) << "a client that was not blocked";
}

TEST_F(ReadyTest, RemovalWipesTheLANSessionOnceAndRetiresTheClient) {
  TestPhone phone = TestPhone::make();
  const HostClientID id = armedLANClient(phone);
  udpReady(id);
  lanRemoved(id);
  EXPECT_EQ(journal().count("lan.wipeLANSession " + id.shortID()), 1u);
  EXPECT_EQ(journal().count("textFocus.stop"), 1u) << "the last client left";
  EXPECT_FALSE(clientHas(service(), id, &ClientSession::isVideoRouted));
  EXPECT_FALSE(service().clients->contains(id));
  lanRemoved(id);
  EXPECT_EQ(journal().count("lan.wipeLANSession " + id.shortID()), 1u);
  // Late reports about the retired client make no state.
  lan().callbacks().onClientAdded(id);
  udpReady(id);
  EXPECT_FALSE(service().clients->contains(id));
  EXPECT_EQ(service().findClientSession(id), nullptr);
}

// The retired list keeps the newest 256: a message about a client removed longer ago must not
// bring it back with a pipeline that no removal would ever take away.
TEST_F(ReadyTest, LateMessageOfALongGoneClientMakesNoPipeline) {
  const HostClientID gone = bench.addLANClient();
  lanRemoved(gone);
  bench.onMain([&] {
    for (int i = 0; i < 256; ++i) service().retireClientID(HostClientID{Uuid::random()});
  });
  ASSERT_FALSE(service().retiredClientIDs->contains(gone));
  ClientCapabilities caps;
  caps.deviceName = "Ghost";
  lanMessage(gone, msg::ClientCaps{caps});
  udpReady(gone);
  lan().callbacks().onMediaPathBlocked(gone, std::string("no route"));
  run();
  EXPECT_FALSE(service().clients->contains(gone));
  EXPECT_EQ(bench.neighbours.pipelines.size(), 1u) << "only the pipeline of its first life";
  EXPECT_EQ(service().findClientSession(gone), nullptr);
}

TEST_F(ReadyTest, ReturningPhoneIsPutBackOnItsDisplayOnce) {
  TestPhone phone = TestPhone::make();
  bench.onMain([&] { service().displayDeviceLeftOn[phone.id()] = 4242; });
  LogCapture log;
  const HostClientID id = armedLANClient(phone);
  udpReady(id);
  EXPECT_EQ(log.count("client=" + id.shortID() + " not back on display 4242 — it is not up any more"), 1u);
  EXPECT_FALSE(service().displayDeviceLeftOn.contains(phone.id()));
}

TEST_F(ReadyTest, AViewerWaitsWhileALingeringDisplayIsParkedForIt) {
  bench.neighbours.capture->parksForViewer = true;
  TestPhone phone = TestPhone::make();
  const HostClientID id = armedLANClient(phone);
  udpReady(id);
  EXPECT_EQ(journal().count("capture.parkLingeringDisplayForViewer " + id.shortID()), 1u);
  EXPECT_EQ(journal().count("pipeline.videoRouteReady " + id.shortID()), 0u) << "the park starts the stream";
  EXPECT_TRUE(clientHas(service(), id, &ClientSession::isVideoRouted));
}

TEST_F(ReadyTest, TheBurstCarriesTheAppListsAndTheFeatures) {
  bench.neighbours.frontmostApps->front = "org.example.Editor";
  bench.neighbours.frontmostApps->running = {HostAppEntry{.bundleID = "org.example.Editor", .name = "Editor"}};
  bench.neighbours.frontmostApps->dock = {HostAppEntry{.bundleID = "org.example.Files", .name = "Files"}};
  TestPhone phone = TestPhone::make();
  const HostClientID id = armedLANClient(phone);
  udpReady(id);
  const auto lists = sentOnLAN<msg::HostAppList>(id);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].frontmostBundleID, "org.example.Editor");
  EXPECT_EQ(lists[0].apps.size(), 1u);
  EXPECT_EQ(sentOnLAN<msg::HostDockApps>(id).at(0).apps.at(0).bundleID, "org.example.Files");
  EXPECT_EQ(sentOnLAN<msg::HostRunningApps>(id).at(0).apps.at(0).name, "Editor");
  EXPECT_EQ(sentOnLAN<msg::HostFeatures>(id).at(0).features,
            HostFeatures::announced(false, bench.neighbours.displays->interfaceAvailable));
}

// The pasteboard is watched exactly while an authorised client has a video route.
TEST_F(ReadyTest, ClipboardIsWatchedWhileARoutedClientIsThere) {
  TestPhone phone = TestPhone::make();
  const HostClientID id = armedLANClient(phone);
  EXPECT_EQ(journal().count("pasteboard.start"), 0u);
  udpReady(id);
  EXPECT_GE(journal().count("pasteboard.start"), 1u);
  EXPECT_GE(journal().count("capture.updateCaptureCursors"), 1u);
  lanRemoved(id);
  const auto entries = journal().entries();
  EXPECT_EQ(std::find(entries.rbegin(), entries.rend(), "pasteboard.stop") <
                std::find(entries.rbegin(), entries.rend(), "pasteboard.start"),
            true)
      << "stopped after the last start";
}

TEST_F(ReadyTest, CameraReorderGapCountsOnlyForTheCamerasOwner) {
  const HostClientID owner = bench.addP2PClient();
  const HostClientID other = bench.addP2PClient();
  bench.neighbours.cameraService->currentOwner = owner;
  p2p().callbacks().onCameraReorderGap(other);
  run();
  EXPECT_EQ(journal().count("cameraSink.noteReorderGap"), 0u);
  p2p().callbacks().onCameraReorderGap(owner);
  run();
  EXPECT_EQ(journal().count("cameraSink.noteReorderGap"), 1u);
}

}  // namespace
}  // namespace tavrel::testing
