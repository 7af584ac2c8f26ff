#include "host/session/host_session_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/session/testing/session_bench.h"

namespace tavrel {
namespace {

using testing::SessionBench;

TEST(HostSessionServiceConstruction, ReadsTheSettingsItOwns) {
  SessionBench bench;
  ASSERT_TRUE(bench.defaults->setBool("quolm.tavrel.keepActive", true));
  ASSERT_TRUE(bench.defaults->setBool("quolm.tavrel.notifyOnConnect", true));
  ASSERT_TRUE(bench.defaults->setString("quolm.tavrel.curtainHidesDeviceNames", "yes"));  // not a Bool
  ASSERT_TRUE(bench.defaults->setString("quolm.tavrel.hostDisplayName", "  Den Mac\n"));
  auto& service = bench.make();

  EXPECT_TRUE(service.keepActive().get());
  EXPECT_TRUE(service.notifyOnConnect().get());
  EXPECT_FALSE(service.curtainHidesDeviceNames().get());
  EXPECT_FALSE(service.lockLocalInputUnderCurtain().get());
  EXPECT_EQ(service.customHostDisplayName.get(), "Den Mac");
  EXPECT_EQ(bench.neighbours.lan->advertisedName, "Den Mac");
  EXPECT_EQ(service.connectionState.get(), ConnectionState::disconnected());
  EXPECT_EQ(service.p2pRelayReach.get(), SessionP2PTransport::RelayReach::waiting);
  EXPECT_FALSE(service.isRunning.get());
}

TEST(HostSessionServiceConstruction, NameOfOnlySpacesMeansThisMachinesOwnName) {
  SessionBench bench;
  ASSERT_TRUE(bench.defaults->setString("quolm.tavrel.hostDisplayName", " \t \n "));
  auto& service = bench.make();
  EXPECT_EQ(service.customHostDisplayName.get(), std::nullopt);
  EXPECT_EQ(bench.neighbours.lan->advertisedName, "Studio PC");
}

TEST(HostSessionServiceConstruction, MacKindOverrideOnlyForAKnownWireByte) {
  struct Case {
    nlohmann::json stored;
    std::optional<HostMacKind> expected;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt},          {256, std::nullopt}, {"3", std::nullopt},
      {6, std::nullopt},          {255, std::nullopt}, {-3, std::nullopt},
      {1, HostMacKind::macBook},  {3, HostMacKind::macMini}, {5, HostMacKind::macPro},
  };
  for (const auto& c : cases) {
    SessionBench bench;
    ASSERT_TRUE(bench.defaults->setJson("quolm.tavrel.hostMacKindOverride", c.stored));
    auto& service = bench.make();
    EXPECT_EQ(service.hostMacKindOverride.get(), c.expected) << c.stored.dump();
  }
}

TEST(HostSessionServiceConstruction, MakesItsServicesInDeclarationOrderAndWiresEachTransportOnce) {
  SessionBench bench;
  bench.make();
  const std::vector<std::string> expected = {
      "lockMonitor",       "frontmostApps",   "menuBar",       "windowActions",
      "appActions",        "cursorService",   "permissions",   "surface",
      "backdropCache",     "overlay",         "curtain",       "fitScreenNotice",
      "localInputLock",    "clipboardSync",   "fileDrop",      "clientLogs",
      "fileSend",          "clipboardMirrorLane", "textFocus", "fitScreen",
      "headlessDisplay",   "displayFade",     "audio",         "micService",
      "micSink",           "cameraService",   "cameraSink",    "localCamera",
      "localActivity",     "notificationForwarding", "notificationFocusPark", "notificationPushSender",
      "sessionLogs"};
  EXPECT_EQ(bench.neighbours.made, expected);
  EXPECT_EQ(bench.neighbours.lan->setCallbacksCount, 1);
  EXPECT_EQ(bench.neighbours.p2p->setCallbacksCount, 1);
  // Idle after construction: nothing was started.
  EXPECT_EQ(bench.neighbours.journal->count("lan.start"), 0u);
  EXPECT_EQ(bench.neighbours.journal->count("p2p.start"), 0u);
  // The default input a crashed run left claimed is given back, after the wiring.
  EXPECT_EQ(bench.neighbours.journal->count("micDefaultInput.restoreAtLaunch"), 1u);
  // Forwarding is off: the watcher is stopped and the focus park migrates from "off".
  const auto entries = bench.neighbours.journal->entries();
  const std::vector<std::string> tail(entries.end() - 9, entries.end());
  EXPECT_EQ(tail[0], "forwarder.watcher.stop");
  EXPECT_EQ(tail[1], "focusPark.migrateIfNeeded 0");
  EXPECT_EQ(tail[2], "focusPark.evaluate");
  EXPECT_EQ(tail[3], "micDefaultInput.restoreAtLaunch");
}

TEST(HostSessionServiceConstruction, LazyServicesAreMadeOnceOnFirstUse) {
  SessionBench bench;
  auto& service = bench.make();
  bench.onMain([&] {
    auto* first = &service.contextMenus();
    EXPECT_EQ(first, &service.contextMenus());
    EXPECT_EQ(&bench.neighbours.contextMenus->arm, &service.contextMenuArm);
    service.addedDisplays();
    service.addedDisplays();
  });
  EXPECT_EQ(std::count(bench.neighbours.made.begin(), bench.neighbours.made.end(), "contextMenus"), 1);
  EXPECT_EQ(std::count(bench.neighbours.made.begin(), bench.neighbours.made.end(), "addedDisplays"), 1);
}

// The menus, the context menus and the window actions answer the asking client through the
// session, and are refused while the screen is locked.
TEST(HostSessionServiceConstruction, MenusContextMenusAndWindowActionsAnswerTheirClient) {
  SessionBench bench;
  auto& service = bench.make();
  const auto client = bench.addLANClient();
  auto& neighbours = bench.neighbours;
  const std::size_t before = neighbours.lan->sent.size();
  bench.onMain([&] {
    neighbours.menuBar->send(msg::HostMenuBar{}, client);
    service.contextMenus().send(msg::ContextMenuClosed{7, ""}, client);
  });
  // A window action reports from its own queue; the answer goes out on the main actor.
  std::thread([&] { neighbours.windowActions->report(client, "org.example.Editor", "Fill", "Editor did not respond."); })
      .join();
  bench.scheduler.runUntilIdle();
  ASSERT_EQ(neighbours.lan->sent.size(), before + 3);
  EXPECT_TRUE(neighbours.lan->sent[before].message.is<msg::HostMenuBar>());
  EXPECT_EQ(neighbours.lan->sent[before + 1].message, TavrelMessage(msg::ContextMenuClosed{7, ""}));
  EXPECT_EQ(neighbours.lan->sent[before + 2].message,
            TavrelMessage(msg::MenuItemState{"org.example.Editor", "Fill", "Editor did not respond."}));
  for (std::size_t i = before; i < neighbours.lan->sent.size(); ++i) EXPECT_EQ(neighbours.lan->sent[i].client, client);

  bench.onMain([&] {
    EXPECT_FALSE(neighbours.menuBar->isScreenLocked());
    service.isScreenLocked.set(true);
    EXPECT_TRUE(neighbours.menuBar->isScreenLocked());
    EXPECT_TRUE(service.contextMenus().isScreenLocked());
    EXPECT_TRUE(neighbours.windowActions->isScreenLocked());
  });
}

TEST(HostSessionServiceLifecycle, CurrentFollowsTheNewestAndReleaseRemovesItsFiveObservers) {
  SessionBench first;
  first.make();
  EXPECT_EQ(HostSessionService::current(), first.service);
  EXPECT_EQ(first.neighbours.centers->observerCount(), 5u);

  first.neighbours.centers->post(SystemNotificationCenters::Event::screensDidSleep);
  first.neighbours.centers->post(SystemNotificationCenters::Event::screenParametersChanged);
  first.scheduler.runUntilIdle();
  EXPECT_EQ(first.neighbours.journal->count("handlers.displaysAsleep 1"), 1u);
  EXPECT_EQ(first.neighbours.journal->count("handlers.displayParametersChanged"), 1u);

  {
    SessionBench second;
    second.make();
    EXPECT_EQ(HostSessionService::current(), second.service);
  }
  first.onMain([&] { first.service.reset(); });
  EXPECT_EQ(HostSessionService::current(), nullptr);
  EXPECT_EQ(first.neighbours.centers->observerCount(), 0u);
  EXPECT_EQ(first.neighbours.journal->count("notifications.remove"), 5u);
}

TEST(HostSessionServiceLifecycle, CallbacksOfAReleasedServiceAnswerTheirFixedValues) {
  SessionBench bench;
  bench.make();
  auto lan = bench.neighbours.lan->callbacks();
  auto p2p = bench.neighbours.p2p->callbacks();
  bench.onMain([&] { bench.service.reset(); });

  EXPECT_EQ(lan.allocateClientID(), std::nullopt);
  EXPECT_EQ(p2p.allocateClientID(), std::nullopt);
  bench.neighbours.cameraSink->awaitingKeyframe = true;
  EXPECT_FALSE(p2p.isCameraAwaitingKeyframe());
  EXPECT_FALSE(bench.neighbours.fitScreen->isDisplayAsleep());
  EXPECT_FALSE(bench.neighbours.localActivity->wantsArrival());
  EXPECT_TRUE(bench.neighbours.notificationForwarding->pushRoutes().empty());
  EXPECT_EQ(bench.neighbours.fileDrop->senderName(HostClientID{Uuid::random()}), std::nullopt);
  EXPECT_FALSE(bench.neighbours.notificationFocusPark->isForwardingArmed());
  EXPECT_TRUE(bench.neighbours.notificationFocusPark->isSomebodyWatching());
  EXPECT_TRUE(bench.neighbours.notificationFocusPark->isScreenLocked());
  EXPECT_TRUE(bench.neighbours.notificationFocusPark->isSomebodyAtThisMac());
  EXPECT_TRUE(bench.neighbours.notificationForwarding->isSomebodyAtThisMac());
  // Task reactions arriving late do nothing.
  lan.onClientAdded(HostClientID{Uuid::random()});
  p2p.onStateChange(ConnectionState::failed("late"));
  bench.scheduler.runUntilIdle();
  EXPECT_TRUE(bench.neighbours.pipelines.empty());
}

TEST(HostSessionServiceSettings, KeepActiveStoresAndAppliesOnlyOnAChange) {
  SessionBench bench;
  auto& service = bench.make();
  bench.onMain([&] { service.isRunning.set(true); });
  int notified = 0;
  auto token = service.keepActive().observe([&] { ++notified; });

  bench.onMain([&] { service.setKeepActive(false); });
  EXPECT_EQ(notified, 0);
  EXPECT_FALSE(bench.defaults->contains("quolm.tavrel.keepActive"));
  EXPECT_EQ(bench.neighbours.journal->count("power.setKeepActive"), 0u);

  bench.onMain([&] { service.setKeepActive(true); });
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(bench.defaults->boolValue("quolm.tavrel.keepActive"), true);
  EXPECT_EQ(bench.neighbours.journal->matching("power.setKeepActive"), std::vector<std::string>{"power.setKeepActive 1"});
}

TEST(HostSessionServiceClients, RetiredIdentifiersAreBoundedAndMakeNoNewState) {
  SessionBench bench;
  auto& service = bench.make();
  std::vector<HostClientID> retired;
  bench.onMain([&] {
    for (int i = 0; i < 257; ++i) {
      retired.push_back(HostClientID{Uuid::random()});
      service.retireClientID(retired.back());
    }
    service.retireClientID(retired.back());  // again: no second entry
  });
  EXPECT_FALSE(service.retiredClientIDs->contains(retired.front()));
  EXPECT_TRUE(service.retiredClientIDs->contains(retired[1]));
  EXPECT_EQ(service.retiredClientIDs->size(), 256u);
  EXPECT_EQ(service.retiredClientOrder->size(), 256u);

  bench.neighbours.lan->callbacks().onClientAdded(retired.back());
  bench.neighbours.p2p->callbacks().onClientAdded(retired[5]);
  bench.scheduler.runUntilIdle();
  EXPECT_TRUE(service.clients->empty());
  EXPECT_TRUE(bench.readOnMain([&] { return service.clientSessions().empty(); }));
  EXPECT_TRUE(bench.neighbours.pipelines.empty());
}

TEST(HostSessionServiceClients, RemovedClientLeavesNoStateAndItsIdentifierIsRetired) {
  SessionBench bench;
  auto& service = bench.make();
  const auto id = bench.addLANClient();
  bench.authorize(id);
  bench.name(id, "Ana");
  EXPECT_EQ(service.peerTransportLookup(id), HostSessionService::PeerTransport::lan);
  EXPECT_NE(service.pipelineLookup(id), nullptr);

  bench.neighbours.lan->callbacks().onClientRemoved(id);
  bench.scheduler.runUntilIdle();
  EXPECT_TRUE(service.clients->empty());
  EXPECT_EQ(service.peerTransportLookup(id), std::nullopt);
  EXPECT_EQ(service.pipelineLookup(id), nullptr);
  EXPECT_TRUE(service.peerAuthorizedLookup().empty());
  EXPECT_TRUE(bench.readOnMain([&] { return service.clientSessions().empty(); }));
  EXPECT_TRUE(service.retiredClientIDs->contains(id));
  EXPECT_EQ(bench.neighbours.journal->count("handlers.clientRemoved " + id.shortID()), 1u);
}

TEST(HostSessionServiceMirrors, AuthorisationAndDisplayInfoAreVisibleOffTheMainActor) {
  SessionBench bench;
  auto& service = bench.make();
  const auto id = bench.addP2PClient();
  bench.authorize(id);
  bench.onMain([&] { service.setDisplayInfo(DisplayInfo{7, 0, 0, 100, 50, 2, "Den", std::nullopt}); });
  std::set<HostClientID> authorized;
  std::optional<DisplayInfo> info;
  bool p2p = false;
  std::thread reader([&] {
    authorized = service.peerAuthorizedLookup();
    info = service.displayInfoLookup();
    p2p = service.isP2PClient(id);
  });
  reader.join();
  EXPECT_EQ(authorized, std::set<HostClientID>{id});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->displayID, 7u);
  EXPECT_TRUE(p2p);
}

// A transport thread reads every lookup the whole time the main actor adds, authorises, shows
// and removes clients. Each read must see some whole state the main actor wrote; under
// ThreadSanitizer a lookup written or read outside its lock is reported as well.
TEST(HostSessionServiceMirrors, LookupsHoldWhileTheMainActorChangesThem) {
  SessionBench bench;
  auto& service = bench.make();
  constexpr int kRounds = 30;
  // Every identifier is handed out first, so that any the reader meets is one of these.
  std::vector<HostClientID> lanIDs;
  std::vector<HostClientID> p2pIDs;
  std::set<HostClientID> known;
  std::set<Uuid> knownSlots;
  for (int i = 0; i < kRounds; ++i) {
    lanIDs.push_back(bench.neighbours.lan->callbacks().allocateClientID().value());
    p2pIDs.push_back(bench.neighbours.p2p->callbacks().allocateClientID().value());
    known.insert({lanIDs.back(), p2pIDs.back()});
    knownSlots.insert({lanIDs.back().uuid, p2pIDs.back().uuid});
  }
  // A display's fields all follow from its number, so a torn copy shows.
  const auto display = [](std::uint32_t number) {
    return DisplayInfo{number, 0, 0, number * 10.0, number * 5.0, 2, "Display number " + std::to_string(number),
                       std::nullopt};
  };
  const auto whole = [](const std::optional<DisplayInfo>& info) {
    return !info || (info->boundsWidth == info->displayID * 10.0 && info->boundsHeight == info->displayID * 5.0 &&
                     info->hostDisplayName == "Display number " + std::to_string(info->displayID));
  };

  std::atomic<bool> done{false};
  std::atomic<int> passes{0};
  int faults = 0;  // the reader's own
  std::thread transport([&] {
    do {
      for (int i = 0; i < kRounds; ++i) {
        const auto lan = lanIDs[i];
        const auto p2p = p2pIDs[i];
        if (service.peerTransportLookup(lan).value_or(HostSessionService::PeerTransport::lan) !=
            HostSessionService::PeerTransport::lan) {
          ++faults;
        }
        if (service.isP2PClient(lan)) ++faults;
        if (service.peerTransportLookup(p2p).value_or(HostSessionService::PeerTransport::p2p) !=
            HostSessionService::PeerTransport::p2p) {
          ++faults;
        }
        // Only the peer-to-peer client: a LAN one also asks its transport, whose fake is the
        // main actor's alone.
        service.isPeerCleared(p2p);
        service.pipelineLookup(lan);
        service.pipelineLookup(p2p);
        if (!whole(service.displayInfo(p2p))) ++faults;
      }
      for (const auto& id : service.peerAuthorizedLookup()) faults += known.contains(id) ? 0 : 1;
      for (const auto& slot : service.reservedSlots()) faults += knownSlots.contains(slot) ? 0 : 1;
      if (!whole(service.displayInfoLookup())) ++faults;
      passes.fetch_add(1);
    } while (!done.load());
  });

  for (int i = 0; i < kRounds; ++i) {
    const auto lan = lanIDs[i];
    const auto p2p = p2pIDs[i];
    bench.neighbours.lan->callbacks().onClientAdded(lan);
    bench.neighbours.p2p->callbacks().onClientAdded(p2p);
    bench.scheduler.runUntilIdle();
    bench.authorize(lan);
    bench.authorize(p2p);
    bench.name(lan, "Ana");
    bench.onMain([&] {
      service.setDisplayInfo(display(static_cast<std::uint32_t>(i + 1)));
      service.setDisplayInfoFor(p2p, display(static_cast<std::uint32_t>(i + 1000)));
    });
    if (i % 3 == 0) bench.onMain([&] { service.setPeerAuthorized(p2p, false); });
    bench.neighbours.lan->callbacks().onClientRemoved(lan);
    bench.neighbours.p2p->callbacks().onClientRemoved(p2p);
    bench.neighbours.p2p->callbacks().releaseClientID(p2p);
    bench.scheduler.runUntilIdle();
  }
  // At least one pass of the reader overlaps the last changes.
  const int seen = passes.load();
  while (passes.load() < seen + 1) std::this_thread::yield();
  done.store(true);
  transport.join();

  EXPECT_EQ(faults, 0);
  EXPECT_TRUE(service.peerAuthorizedLookup().empty());
  EXPECT_TRUE(service.reservedSlots().empty());
  for (const auto& id : known) {
    EXPECT_EQ(service.peerTransportLookup(id), std::nullopt);
    EXPECT_EQ(service.pipelineLookup(id), nullptr);
  }
  EXPECT_EQ(service.displayInfoLookup(), display(kRounds));
}

TEST(HostSessionServiceSlots, EveryConnectionGetsAFreshSlotThatIsGivenBack) {
  SessionBench bench;
  auto& service = bench.make();
  const auto allocate = bench.neighbours.lan->callbacks().allocateClientID;
  std::set<HostClientID> ids;
  for (int i = 0; i < 10; ++i) ids.insert(allocate().value());
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_EQ(service.reservedSlots().size(), 10u);

  // The peer-to-peer transport gives its identifiers back itself.
  const auto remote = bench.neighbours.p2p->callbacks().allocateClientID().value();
  bench.neighbours.p2p->callbacks().releaseClientID(remote);
  EXPECT_FALSE(service.reservedSlots().contains(remote.uuid));

  // A LAN client's slot goes when the LAN transport removes it.
  const auto lanClient = *ids.begin();
  bench.neighbours.lan->callbacks().onClientAdded(lanClient);
  bench.neighbours.lan->callbacks().onClientRemoved(lanClient);
  bench.scheduler.runUntilIdle();
  EXPECT_FALSE(service.reservedSlots().contains(lanClient.uuid));
  EXPECT_EQ(service.reservedSlots().size(), 9u);

  bench.onMain([&] { service.clearReservedSlots(); });
  EXPECT_TRUE(service.reservedSlots().empty());
}

TEST(HostSessionServiceSlots, SlotsAreSafeFromManyTransportThreadsAtOnce) {
  SessionBench bench;
  auto& service = bench.make();
  const auto allocate = bench.neighbours.p2p->callbacks().allocateClientID;
  const auto release = bench.neighbours.p2p->callbacks().releaseClientID;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto id = allocate().value();
        if (i % 2 == 0) release(id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(service.reservedSlots().size(), 400u);
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// The added displays' hooks reach the session, and the rows and the arrange check follow the
// arrangement: only the own displays give nothing to arrange.
TEST(HostSessionServiceAddedDisplays, HooksRowsAndArranging) {
  SessionBench bench;
  auto& service = bench.make();
  bench.onMain([&] {
    auto& added = service.addedDisplays();
    ASSERT_TRUE(added.isPanelAsleep && added.runChange && added.onChange && added.spaceCount);
    service.isDisplayAsleep.set(true);
    EXPECT_TRUE(added.isPanelAsleep());
    service.isDisplayAsleep.set(false);
    EXPECT_FALSE(added.isPanelAsleep());

    MacDisplayEntry own;
    own.displayID = 1;
    MacDisplayEntry second = own;
    second.displayID = 2;
    second.x = 1920;
    service.arrangeableDisplays.set({own, second});
    EXPECT_FALSE(service.canArrangeDisplays());
    MacDisplayEntry extra;
    extra.displayID = 500;
    extra.kindRaw = 1;
    extra.number = 1;
    extra.x = 3840;
    service.arrangeableDisplays.set({own, extra});
    EXPECT_TRUE(service.canArrangeDisplays());

    bench.neighbours.addedDisplays->put("dev", 2, 501);
    bench.neighbours.addedDisplays->put("dev", 1, 500);
    service.refreshAddedDisplayRows();
    ASSERT_EQ(service.addedDisplayRows.get().size(), 2u);
    EXPECT_EQ(service.addedDisplayRows.get()[0].number, 1) << "the one in the arrangement first";
  });
}

}  // namespace
}  // namespace tavrel
