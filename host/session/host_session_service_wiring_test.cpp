#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host/session/host_session_service.h"
#include "host/session/testing/session_bench.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::SessionBench;
using RelayReach = SessionP2PTransport::RelayReach;

TEST(HostSessionServiceWiring, HomeRelaysAreBroadcastEvenWhenTheListIsEmpty) {
  SessionBench bench;
  auto& service = bench.make();
  const auto remote = bench.addP2PClient();
  const auto armedLAN = bench.addLANClient();
  const auto unarmedLAN = bench.addLANClient();
  bench.neighbours.lan->armed.insert(armedLAN);
  for (auto id : {remote, armedLAN, unarmedLAN}) bench.authorize(id);
  const auto relays = bench.neighbours.p2p->callbacks().onHomeRelaysChanged;

  relays({"https://a.relay.example"});
  bench.scheduler.runUntilIdle();
  relays({});
  bench.scheduler.runUntilIdle();

  EXPECT_EQ(service.knownHomeRelays, std::vector<std::string>{"https://a.relay.example"});
  auto relayInfos = [](const auto& sent, HostClientID id) {
    std::vector<std::vector<std::string>> lists;
    for (const auto& s : sent) {
      if (s.client != id) continue;
      if (auto* info = s.message.template getIf<msg::HostRelayInfo>()) lists.push_back(info->urls);
    }
    return lists;
  };
  const std::vector<std::vector<std::string>> both = {{"https://a.relay.example"}, {}};
  EXPECT_EQ(relayInfos(bench.neighbours.p2p->sent, remote), both);
  EXPECT_EQ(relayInfos(bench.neighbours.lan->sent, armedLAN), both);
  EXPECT_TRUE(relayInfos(bench.neighbours.lan->sent, unarmedLAN).empty());
}

TEST(HostSessionServiceWiring, AFailureClearsTheTicketAndAdvertisingDoesNotBringItBack) {
  SessionBench bench;
  auto& service = bench.make();
  const auto& p2p = bench.neighbours.p2p->callbacks();
  bench.neighbours.p2p->endpointID = "0123456789abcdef";
  p2p.onTicketUpdated("ticket-1", "relay");
  bench.scheduler.runUntilIdle();
  EXPECT_EQ(service.p2pTicket.get(), "ticket-1");
  EXPECT_EQ(service.p2pPathHint.get(), "relay");

  p2p.onStateChange(ConnectionState::failed("bind failed"));
  bench.scheduler.runUntilIdle();
  EXPECT_TRUE(service.p2pTransportFailed.get());
  EXPECT_EQ(service.p2pTicket.get(), std::nullopt);
  EXPECT_EQ(service.p2pPathHint.get(), std::nullopt);
  EXPECT_EQ(service.p2pTransportState.get(), ConnectionState::failed("bind failed"));

  bench.neighbours.lan->bonjourEndpointID.reset();
  p2p.onStateChange(ConnectionState::advertising());
  bench.scheduler.runUntilIdle();
  EXPECT_FALSE(service.p2pTransportFailed.get());
  EXPECT_EQ(service.p2pTicket.get(), std::nullopt);
  EXPECT_EQ(bench.neighbours.lan->bonjourEndpointID, "0123456789abcdef");
}

TEST(HostSessionServiceWiring, TicketUpdateNamesTheEndpointAndRebuildsAnOpenPairingCode) {
  SessionBench bench;
  auto& service = bench.make();
  const auto& p2p = bench.neighbours.p2p->callbacks();

  // No endpoint yet: nothing to advertise.
  bench.neighbours.lan->bonjourEndpointID = "earlier";
  p2p.onTicketUpdated("t0", std::nullopt);
  bench.scheduler.runUntilIdle();
  EXPECT_EQ(service.p2pEndpointShort.get(), std::nullopt);
  EXPECT_EQ(bench.neighbours.lan->bonjourEndpointID, "earlier");
  EXPECT_EQ(bench.neighbours.journal->count("handlers.refreshPairingPayload"), 0u);

  bench.neighbours.p2p->endpointID = std::string(64, 'e');
  bench.onMain([&] { service.pairingEnrollmentActive.set(true); });
  p2p.onTicketUpdated("t1", "direct");
  bench.scheduler.runUntilIdle();
  EXPECT_EQ(service.p2pEndpointShort.get(), std::string(10, 'e'));
  EXPECT_EQ(bench.neighbours.lan->bonjourEndpointID, std::string(64, 'e'));
  EXPECT_EQ(service.p2pPathHint.get(), "direct");
  EXPECT_EQ(bench.neighbours.journal->count("handlers.refreshPairingPayload"), 1u);
}

TEST(HostSessionServiceWiring, RemoteClientComesAndGoes) {
  SessionBench bench;
  auto& service = bench.make();
  bench.neighbours.p2p->tally = SessionP2PTransport::HolepunchTally{1, 2};
  // Reported, and announced to the session without a message; no pipeline is made for it.
  const auto id = *bench.neighbours.p2p->callbacks().allocateClientID();
  bench.neighbours.p2p->callbacks().onClientAdded(id);
  bench.scheduler.runUntilIdle();
  EXPECT_FALSE(service.clients->contains(id));
  EXPECT_EQ(service.clientTransport(id), HostSessionService::PeerTransport::p2p);
  EXPECT_TRUE(service.isP2PClient(id));
  EXPECT_EQ(service.statusDetail.get(), "iPhone connected over P2P — waiting for caps…");
  EXPECT_EQ(bench.neighbours.journal->count("handlers.armAuthorizationDeadline " + id.shortID()), 1u);
  EXPECT_EQ(service.p2pHolepunchTally.get(), (SessionP2PTransport::HolepunchTally{1, 2}));

  const auto& p2p = bench.neighbours.p2p->callbacks();
  const RemotePathKind path{false, TavrelP2PConstants::DirectPathScope::lan, TavrelP2PConstants::DirectPathFamily::v4};
  p2p.onPathKindChanged(id, path);
  bench.scheduler.runUntilIdle();
  ASSERT_NE(service.findClientSession(id), nullptr);
  EXPECT_EQ(service.findClientSession(id)->p2pPathKind(), path);

  bench.neighbours.p2p->tally = SessionP2PTransport::HolepunchTally{2, 3};
  p2p.onSessionSummary(id, {.everDirect = true, .directSeconds = 4});
  p2p.onClientRemoved(id);
  bench.scheduler.runUntilIdle();
  EXPECT_EQ(service.findClientSession(id), nullptr) << "the path went with the client's object";
  EXPECT_EQ(bench.neighbours.p2p->tallyReads, 2);
  EXPECT_EQ(service.p2pHolepunchTally.get(), (SessionP2PTransport::HolepunchTally{2, 3}));
  ASSERT_TRUE(service.p2pLastSessionSummary.get().has_value());
  EXPECT_TRUE(service.p2pLastSessionSummary.get()->everDirect);
  EXPECT_TRUE(service.retiredClientIDs->contains(id));
}

TEST(HostSessionServiceWiring, RelayReachNotifiesOnlyOnChange) {
  SessionBench bench;
  auto& service = bench.make();
  int notified = 0;
  auto token = service.p2pRelayReach.observe([&] { ++notified; });
  for (auto reach : {RelayReach::waiting, RelayReach::reached, RelayReach::reached, RelayReach::unreachable}) {
    bench.neighbours.p2p->callbacks().onRelayReachChanged(reach);
  }
  bench.scheduler.runUntilIdle();
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(service.p2pRelayReach.get(), RelayReach::unreachable);
}

TEST(HostSessionServiceWiring, DirectReactionsRunOnTheTransportThread) {
  SessionBench bench;
  bench.make();
  const auto id = bench.addLANClient();
  const auto lan = bench.neighbours.lan->callbacks();
  const auto p2p = bench.neighbours.p2p->callbacks();
  std::thread transport([&] {
    lan.onVideoFrameSkipped(id, 2);
    p2p.onVideoFrameSkipped(id, 3);
    lan.onMessage(id, msg::RequestKeyframe{}, false);
  });
  transport.join();
  EXPECT_EQ(bench.neighbours.pipelines.at(id)->skippedFrames.load(), 5);
  // The message takes the router's road to the central handler on the main actor.
  bench.scheduler.runUntilIdle();
  EXPECT_EQ(bench.neighbours.journal->count("pipeline.handle " + id.shortID() + " requestKeyframe"), 1u);
  // A skip for a client nobody knows is ignored.
  lan.onVideoFrameSkipped(HostClientID{Uuid::random()}, 1);
}

TEST(HostSessionServiceWiring, TaskReactionsReachTheClientSessionLayerOnTheMainActor) {
  SessionBench bench;
  bench.make();
  const auto id = bench.addLANClient();
  const auto& lan = bench.neighbours.lan->callbacks();
  lan.onUDPVideoRouteReady(id);
  lan.onMediaPathBlocked(id, std::string("blocked"));
  lan.onFileLaneClosed(id, {Uuid::random()}, "lane closed");
  EXPECT_EQ(bench.neighbours.journal->count("handlers.udpVideoRouteReady"), 0u);  // not before the main actor runs
  bench.scheduler.runUntilIdle();
  const auto s = id.shortID();
  EXPECT_EQ(bench.neighbours.journal->count("handlers.udpVideoRouteReady " + s), 1u);
  EXPECT_EQ(bench.neighbours.journal->count("handlers.mediaPathBlocked " + s + " blocked"), 1u);
  EXPECT_EQ(bench.neighbours.journal->count("handlers.fileLaneClosed " + s + " 1 lane closed"), 1u);
}

TEST(HostSessionServiceWiring, AudioBundlesGoOutOnTheClientsOwnTransport) {
  SessionBench bench;
  bench.make();
  const auto remote = bench.addP2PClient();
  const auto local = bench.addLANClient();
  std::thread audioQueue([&] {
    bench.neighbours.audio->onBundle(remote, AudioBundle{7, 0, {}});
    bench.neighbours.audio->onBundle(local, AudioBundle{8, 0, {}});
  });
  audioQueue.join();
  EXPECT_EQ(bench.neighbours.journal->matching("p2p.sendAudioBundle"),
            std::vector<std::string>{"p2p.sendAudioBundle " + remote.shortID() + " 7"});
  EXPECT_EQ(bench.neighbours.journal->matching("lan.sendAudioBundle"),
            std::vector<std::string>{"lan.sendAudioBundle " + local.shortID() + " 8"});
}

TEST(HostSessionServiceWiring, FileDropCallbacksNameSendAndPaste) {
  SessionBench bench;
  bench.make();
  const auto id = bench.addLANClient();
  bench.name(id, "Ana's phone");
  testing::LogCapture log;
  const auto transfer = Uuid::random();
  bench.onMain([&] {
    EXPECT_EQ(bench.neighbours.fileDrop->senderName(id), "Ana's phone");
    bench.neighbours.fileDrop->onStatus(id, transfer, FileTransferState::completed, 42, "done");
    bench.neighbours.fileDrop->onClipboardText(id, "héllo");
  });
  ASSERT_FALSE(bench.neighbours.lan->sent.empty());
  const auto* status = bench.neighbours.lan->sent.back().message.getIf<msg::FileStatus>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(*status, (msg::FileStatus{transfer, FileTransferState::completed, 42, "done"}));
  EXPECT_TRUE(log.contains("TavrelMac:client=" + id.shortID() + " paste text from the file lane len=5"));
  EXPECT_EQ(bench.neighbours.journal->count("input.pasteText " + id.shortID() + " héllo"), 1u);
}

// A saved session log tidies its folder; the collector's request reaches the client.
TEST(HostSessionServiceWiring, ClientLogsAskThroughTheSessionAndPruneAfterASave) {
  SessionBench bench;
  bench.make();
  const auto id = bench.addLANClient();
  bench.onMain([&] {
    bench.neighbours.fileDrop->onSessionLogSaved("/logs/Ana");
    bench.neighbours.clientLogs->send(msg::RequestSessionLogs{std::vector<SessionLogHolding>{}}, id);
  });
  EXPECT_EQ(bench.neighbours.journal->count("clientLogs.prune /logs/Ana"), 1u);
  ASSERT_FALSE(bench.neighbours.lan->sent.empty());
  EXPECT_TRUE(bench.neighbours.lan->sent.back().message.is<msg::RequestSessionLogs>());
}

TEST(HostSessionServiceWiring, PasteboardHookMakesTheClipboardIgnoreTheOwnWrite) {
  SessionBench bench;
  bench.make();
  bench.neighbours.input->pasteboardWrittenHook();
  EXPECT_EQ(bench.neighbours.journal->count("pasteboard.ignoreOwnWrite"), 0u);
  bench.scheduler.runUntilIdle();
  EXPECT_EQ(bench.neighbours.journal->count("pasteboard.ignoreOwnWrite"), 1u);
}

TEST(HostSessionServiceWiring, SomebodyAtThisMacLimitsForForwardingAndForTheFocusPark) {
  struct Case {
    const char* name;
    double secondsSinceUse;
    bool displaysAsleep;
    std::optional<double> viewerStartedAfterUse;
    bool forwarding;
    bool focusPark;
  };
  const std::vector<Case> cases = {
      {"29 s ago", 29, false, std::nullopt, true, true},
      {"30 s ago", 30, false, std::nullopt, false, true},
      {"89 s ago", 89, false, std::nullopt, false, true},
      {"90 s ago", 90, false, std::nullopt, false, false},
      {"asleep", 1, true, std::nullopt, false, false},
      {"before the viewer", 5, false, 2.0, true, false},
  };
  for (const auto& c : cases) {
    SessionBench bench;
    auto& service = bench.make();
    const double now = bench.scheduler.wallNow();
    bench.neighbours.localActivity->lastUse = now - c.secondsSinceUse;
    bench.onMain([&] {
      service.isDisplayAsleep.set(c.displaysAsleep);
      if (c.viewerStartedAfterUse) service.lastViewerStartedAt.set(now - c.secondsSinceUse + *c.viewerStartedAfterUse);
      EXPECT_EQ(bench.neighbours.notificationForwarding->isSomebodyAtThisMac(), c.forwarding) << c.name;
      EXPECT_EQ(bench.neighbours.notificationFocusPark->isSomebodyAtThisMac(), c.focusPark) << c.name;
    });
  }
  SessionBench never;
  never.make();
  never.onMain([&] {
    EXPECT_FALSE(never.neighbours.notificationForwarding->isSomebodyAtThisMac());
    EXPECT_FALSE(never.neighbours.notificationFocusPark->isSomebodyAtThisMac());
  });
}

}  // namespace
}  // namespace tavrel
