#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/session/host_session_service.h"
#include "host/session/testing/session_bench.h"

namespace tavrel {
namespace {

using testing::SessionBench;
using Route = HostSessionService::ConnectionHealth::Route;
using RelayReach = SessionP2PTransport::RelayReach;

struct StatusCase {
  const char* name;
  std::vector<std::optional<std::string>> clientNames;  // none: a client without a name
  ConnectionState lan;
  ConnectionState p2p;
  bool running;
  bool screenRecordingRefused;
  ConnectionState expectedState;
  std::optional<std::string> expectedLine;
};

TEST(HostSessionServiceStatus, StatusLineAndStateFromClientsAndTransports) {
  using CS = ConnectionState;
  const std::string refused =
      "Screen recording was refused — this desktop’s X server doesn’t let Tavrel capture the screen (it needs the "
      "MIT-SHM, DAMAGE and XFIXES extensions). Start Tavrel in a desktop session that has them, then quit and reopen "
      "it.";
  const std::vector<StatusCase> cases = {
      {"one unauthorised client", {"Ana"}, CS::advertising(), CS::advertising(), true, false,
       CS::connected({"Ana"}), "1 device connected"},
      {"two without names", {std::nullopt, std::nullopt}, CS::advertising(), CS::advertising(), true, false,
       CS::connected({"iPhone", "iPhone"}), "2 devices connected"},
      {"names sorted by plain comparison", {"bob", "Zed", "Ana"}, CS::advertising(), CS::advertising(), true, false,
       CS::connected({"Ana", "Zed", "bob"}), "3 devices connected"},
      {"client and remote failed", {"Ana"}, CS::advertising(), CS::failed("T"), true, false, CS::connected({"Ana"}),
       "1 device connected · Remote issue — T"},
      {"client and local failed", {"Ana"}, CS::failed("L"), CS::advertising(), true, false, CS::connected({"Ana"}),
       "1 device connected · Local issue — L"},
      {"client and both failed", {"Ana"}, CS::failed("L"), CS::failed("R"), true, false, CS::connected({"Ana"}),
       "1 device connected · Local/Remote issues — L / R"},
      {"waiting", {}, CS::advertising(), CS::advertising(), true, false, CS::advertising(),
       "Waiting for a device (Local Bonjour + Remote P2P)…"},
      {"local down", {}, CS::failed("T"), CS::advertising(), true, false, CS::advertising(),
       "Local down: T · Remote still waiting…"},
      {"remote down", {}, CS::advertising(), CS::failed("T"), true, false, CS::advertising(),
       "Remote down: T · Local still waiting…"},
      {"both down", {}, CS::failed("L"), CS::failed("R"), true, false, CS::failed("Local: L · Remote: R"),
       "Both Local and Remote are down — check the network, then quit and reopen Tavrel."},
      {"not hosting", {}, CS::failed("L"), CS::failed("R"), false, false, CS::disconnected(), "earlier text"},
      {"capture refused", {}, CS::disconnected(), CS::disconnected(), false, true, CS::failed(refused), refused},
  };
  for (const auto& c : cases) {
    SessionBench bench;
    auto& service = bench.make();
    bench.neighbours.permissions->refusedByCapture = c.screenRecordingRefused;
    bench.onMain([&] {
      service.isRunning.set(c.running);
      service.statusDetail.set("earlier text");
    });
    for (const auto& name : c.clientNames) {
      const auto id = bench.addLANClient();
      if (name) bench.name(id, *name);
    }
    bench.neighbours.lan->callbacks().onStateChange(c.lan);
    bench.neighbours.p2p->callbacks().onStateChange(c.p2p);
    bench.scheduler.runUntilIdle();
    EXPECT_EQ(service.connectionState.get(), c.expectedState) << c.name;
    EXPECT_EQ(service.statusDetail.get(), c.expectedLine) << c.name;
    EXPECT_EQ(service.lanTransportState.get(), c.lan) << c.name;
  }
}

TEST(HostSessionServiceStatus, RepeatedStatesRedrawNothing) {
  SessionBench bench;
  auto& service = bench.make();
  bench.onMain([&] { service.isRunning.set(true); });
  int lines = 0;
  int states = 0;
  auto lineToken = service.statusDetail.observe([&] { ++lines; });
  auto stateToken = service.connectionState.observe([&] { ++states; });
  for (int i = 0; i < 3; ++i) {
    bench.neighbours.lan->callbacks().onStateChange(ConnectionState::advertising());
    bench.neighbours.p2p->callbacks().onStateChange(ConnectionState::advertising());
  }
  bench.scheduler.runUntilIdle();
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(states, 1);
}

TEST(HostSessionServiceStatus, ClientChosenNamesAreCutAndEscapedInTheStatus) {
  SessionBench bench;
  auto& service = bench.make();
  const auto id = bench.addLANClient();
  bench.name(id, "Evil\nTavrelMac:forged line %@ " + std::string(200, 'x'));
  bench.onMain([&] {
    service.updateStatusDetail();
    service.refreshLiveSessions();
  });
  const auto& names = service.connectionState->peerNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].find('\n'), std::string::npos);
  EXPECT_TRUE(names[0].starts_with("Evil\\nTavrelMac:forged line %@ xxx"));
  EXPECT_TRUE(names[0].ends_with("x…"));
  ASSERT_EQ(service.liveSessions->size(), 1u);
  EXPECT_EQ(service.liveSessions->front().displayName, names[0]);
}

TEST(HostSessionServiceStatus, ConnectionHealthOfBothWaysIn) {
  using CS = ConnectionState;
  const std::string localNetworkOff = "Local Network access is off for Tavrel (this computer’s firewall blocks it)";
  const std::string serverUnreachable = "Can’t reach Tavrel’s server. Tavrel keeps trying.";
  const std::string relayUnreachable =
      "Can’t reach Tavrel’s server, so devices away from this Wi\u2011Fi can’t connect. Tavrel keeps trying.";
  struct Case {
    const char* name;
    bool running;
    CS lan;
    CS p2p;
    RelayReach reach;
    std::optional<std::string> mediaProblem;
    Route wifi;
    Route remote;
    bool localNetworkOffFlag;
  };
  const std::vector<Case> cases = {
      {"not hosting", false, CS::advertising(), CS::advertising(), RelayReach::reached, std::nullopt, Route::notSetUp(),
       Route::notSetUp(), false},
      {"all ready", true, CS::advertising(), CS::advertising(), RelayReach::reached, std::nullopt, Route::ready(),
       Route::ready(), false},
      {"connected and relay waiting", true, CS::connected({"a"}), CS::connected({"a"}), RelayReach::waiting,
       std::nullopt, Route::ready(), Route::starting(), false},
      {"both starting", true, CS::disconnected(), CS::disconnected(), RelayReach::reached, std::nullopt,
       Route::starting(), Route::starting(), false},
      {"relay unreachable", true, CS::advertising(), CS::advertising(), RelayReach::unreachable, std::nullopt,
       Route::ready(), Route::notWorking(relayUnreachable), false},
      {"both failed", true, CS::failed("x"), CS::failed("y"), RelayReach::reached, std::nullopt,
       Route::notWorking("Not listening on this network. Tavrel keeps trying."), Route::notWorking(serverUnreachable),
       false},
      {"local network refused", true, CS::advertising(), CS::advertising(), RelayReach::reached, localNetworkOff,
       Route::notWorking("Local Network is off for Tavrel, so devices on this Wi\u2011Fi can’t connect. Allow Tavrel’s "
                         "port through this computer’s firewall."),
       Route::ready(), true},
      {"other media problem", true, CS::advertising(), CS::advertising(), RelayReach::reached,
       std::string("UDP blocked"), Route::notWorking("UDP blocked"), Route::ready(), false},
      {"refusal while not hosting", false, CS::advertising(), CS::advertising(), RelayReach::reached, localNetworkOff,
       Route::notSetUp(), Route::notSetUp(), true},
  };
  for (const auto& c : cases) {
    SessionBench bench;
    auto& service = bench.make();
    bench.onMain([&] {
      service.isRunning.set(c.running);
      service.lanTransportState.set(c.lan);
      service.p2pTransportState.set(c.p2p);
      service.p2pRelayReach.set(c.reach);
      service.mediaPathProblem.set(c.mediaProblem);
    });
    const auto health = service.connectionHealth();
    EXPECT_EQ(health.wifi, c.wifi) << c.name;
    EXPECT_EQ(health.remote, c.remote) << c.name;
    EXPECT_EQ(health.localNetworkOff, c.localNetworkOffFlag) << c.name;
  }
}

TEST(HostSessionServiceLiveSessions, RowsSortByNameWhateverTheCaseAndTheFirstViewerWakesTheDisplayOnce) {
  SessionBench bench;
  auto& service = bench.make();
  bench.onMain([&] { service.isRunning.set(true); });
  const auto bob = bench.addLANClient();
  const auto ana = bench.addP2PClient();
  bench.name(bob, "Bob");
  bench.name(ana, "ana");
  bench.onMain([&] { service.refreshLiveSessions(); });
  ASSERT_EQ(service.liveSessions->size(), 2u);
  EXPECT_EQ(service.liveSessions->at(0).displayName, "ana");
  EXPECT_EQ(service.liveSessions->at(0).transport, HostSessionService::PeerTransport::p2p);
  EXPECT_EQ(service.liveSessions->at(1).displayName, "Bob");

  for (auto id : {bob, ana}) {
    bench.neighbours.pipelines.at(id)->streamingActive = true;
    bench.neighbours.pipelines.at(id)->viewerActive = true;
    bench.onMain([&] { service.refreshLiveSessions(); });
  }
  EXPECT_EQ(bench.neighbours.journal->matching("power.wakeDisplay"), std::vector<std::string>{"power.wakeDisplay viewer connected"});
  EXPECT_TRUE(service.hasStreamingViewer.get());
  EXPECT_EQ(service.lastViewerStartedAt.get(), bench.scheduler.wallNow());
  EXPECT_TRUE(bench.neighbours.powerControl->displayHeld);

  for (auto id : {bob, ana}) bench.neighbours.pipelines.at(id)->streamingActive = false;
  bench.onMain([&] { service.refreshLiveSessions(); });
  EXPECT_FALSE(service.hasStreamingViewer.get());
  EXPECT_FALSE(bench.neighbours.powerControl->displayHeld);
}

TEST(HostSessionServiceLiveSessions, LookupsByPhoneAndMediaInUse) {
  SessionBench bench;
  auto& service = bench.make();
  const auto phone = bench.addLANClient();
  const auto noPhone = bench.addP2PClient();
  const auto unauthorised = bench.addLANClient();
  bench.onMain([&] {
    service.clientSession(phone).setPhoneEndpointID("phone-eid");
    service.clientSession(unauthorised).setPhoneEndpointID("other-eid");
    service.curtainRemoteHolders.set({"phone-eid", noPhone.uuid.uuidString()});
    service.muteRemoteHolders.set({{"phone-eid", "Ana"}, {noPhone.uuid.uuidString(), "Bo"}});
    service.clientSession(noPhone).setAudioOn(true);
  });
  bench.authorize(phone);
  bench.authorize(noPhone);
  bench.neighbours.micService->currentOwner = phone;
  bench.neighbours.fitScreen->owner = noPhone;

  EXPECT_EQ(service.authorizedSession("phone-eid")->id, phone);
  EXPECT_EQ(service.authorizedSession("other-eid"), std::nullopt);
  EXPECT_EQ(service.authorizedSessions().size(), 2u);

  EXPECT_EQ(service.mediaInUse(phone), (HostSessionService::MediaInUse{.microphone = true, .curtain = true,
                                                                       .keepMacSilent = true}));
  // Holding under its identifier's text does not show without a phone endpoint identifier.
  EXPECT_EQ(service.mediaInUse(noPhone), (HostSessionService::MediaInUse{.macSound = true, .fillTheScreen = true}));
}

TEST(HostSessionServiceLiveSessions, ActiveSessionsAreNotedForTheSessionLog) {
  SessionBench bench;
  auto& service = bench.make();
  const auto id = bench.addLANClient();
  bench.authorize(id);
  bench.onMain([&] { service.noteActiveSessionsToLog(); });
  bench.onMain([&] {
    service.customHostDisplayName.set("Den");
    service.noteActiveSessionsToLog();
  });
  EXPECT_EQ(bench.neighbours.journal->matching("sessionLogs."),
            (std::vector<std::string>{"sessionLogs.noteActiveSessions 1 Studio PC", "sessionLogs.noteActiveSessions 1 Den"}));
}

}  // namespace
}  // namespace tavrel
