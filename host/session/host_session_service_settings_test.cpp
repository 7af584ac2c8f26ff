#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/session/client_session_handlers.h"
#include "host/session/host_session_service.h"
#include "host/session/testing/session_bench.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::SessionBench;

TEST(HostSessionServiceSettings, CurtainHeldByTwoDevicesStaysUntilBothLetGo) {
  SessionBench bench;
  auto& service = bench.make();
  testing::LogCapture log;
  bench.onMain([&] {
    service.setCurtain(true, "phone-a");
    service.setCurtain(true, "phone-b");
    service.setCurtain(false, "phone-a");
  });
  EXPECT_TRUE(service.isCurtainEnabled.get());
  EXPECT_EQ(service.curtainRemoteHolders.get(), (std::set<std::string>{"phone-b"}));
  // No device is authorised yet: the curtain waits for the first one.
  EXPECT_TRUE(service.isCurtainAwaitingFirstPeer.get());
  // Only the first hold changed the state; the release that could not change it still says so.
  EXPECT_EQ(log.matching("curtain desired"),
            (std::vector<std::string>{"TavrelMac:curtain desired=1 host=0 devices=1",
                                      "TavrelMac:curtain desired=1 host=0 devices=1"}));
  bench.onMain([&] { service.setCurtain(false, "phone-b"); });
  EXPECT_FALSE(service.isCurtainEnabled.get());
  EXPECT_FALSE(service.isCurtainAwaitingFirstPeer.get());
  // Device holds are never stored.
  EXPECT_FALSE(bench.defaults->boolValue("quolm.tavrel.curtainEnabled").has_value());
}

TEST(HostSessionServiceSettings, TheMacTurningTheCurtainOffEndsEveryDeviceHold) {
  SessionBench bench;
  auto& service = bench.make();
  bench.onMain([&] {
    service.setCurtain(true, "phone-a");
    service.setCurtain(true, std::nullopt);
  });
  EXPECT_TRUE(service.curtainHostHeld.get());
  EXPECT_EQ(bench.defaults->boolValue("quolm.tavrel.curtainEnabled"), std::optional<bool>(true));
  bench.onMain([&] { service.setCurtain(false, std::nullopt); });
  EXPECT_FALSE(service.curtainHostHeld.get());
  EXPECT_TRUE(service.curtainRemoteHolders->empty());
  EXPECT_FALSE(service.isCurtainEnabled.get());
  EXPECT_EQ(bench.defaults->boolValue("quolm.tavrel.curtainEnabled"), std::optional<bool>(false));
}

TEST(HostSessionServiceSettings, CurtainShowsOnlyWithACapturedDisplayAndAnAuthorisedDevice) {
  SessionBench bench;
  auto& service = bench.make();
  auto client = bench.addLANClient();
  bench.authorize(client);
  bench.onMain([&] {
    service.setDisplayInfo(DisplayInfo{.displayID = 1});
    service.setCurtain(true, std::nullopt);
  });
  EXPECT_FALSE(service.isCurtainAwaitingFirstPeer.get());
  EXPECT_TRUE(bench.neighbours.curtain->isShowing());
  bench.onMain([&] { service.setDisplayInfo(std::nullopt); service.refreshCurtain(); });
  EXPECT_FALSE(bench.neighbours.curtain->isShowing());
}

TEST(HostSessionServiceSettings, KeepMacSilentHoldersAndAccessibility) {
  SessionBench bench;
  auto& service = bench.make();
  testing::LogCapture log;
  auto client = bench.addLANClient();
  bench.authorize(client);

  // Without Accessibility the hold is refused and nothing is stored.
  bench.onMain([&] { service.setHostMute(true, "phone-a", "Ana"); });
  EXPECT_FALSE(service.muteHolderName().has_value());
  EXPECT_EQ(log.matching("mute refused"), std::vector<std::string>{"TavrelMac:mute refused — cannot watch for local input"});
  EXPECT_EQ(bench.neighbours.journal->matching("handlers.broadcastHostMuteState").back().substr(0, 35),
            "handlers.broadcastHostMuteState 0 K");

  service.isAccessibilityTrusted = [] { return true; };
  bench.onMain([&] {
    service.setHostMute(true, "phone-a", "Ana");
    service.setHostMute(true, "phone-b", "Ben");
  });
  EXPECT_EQ(service.muteHolderName(), std::optional<std::string>("Ben"));
  bench.onMain([&] { service.setHostMute(false, "phone-b", "Ben"); });
  EXPECT_EQ(service.muteHolderName(), std::optional<std::string>("Ana"));
  EXPECT_EQ(log.matching("mute held"), std::vector<std::string>{"TavrelMac:mute held by=Ana host=0 devices=1"});

  // The Mac's user turning it off ends every hold, and the choice is stored.
  bench.onMain([&] { service.setHostMute(false, std::nullopt, "This Mac"); });
  EXPECT_FALSE(service.muteHolderName().has_value());
  EXPECT_EQ(bench.defaults->boolValue("quolm.tavrel.muteEnabled"), std::optional<bool>(false));
  EXPECT_EQ(log.matching("mute released"), std::vector<std::string>{"TavrelMac:mute released by=This Mac host=0 devices=0"});
}

TEST(HostSessionServiceSettings, StoredHoldsComeBackAtTheNextStart) {
  SessionBench bench;
  auto& service = bench.make();
  testing::LogCapture log;
  service.isAccessibilityTrusted = [] { return true; };
  bench.onMain([&] {
    service.setCurtain(true, std::nullopt);
    service.setHostMute(true, std::nullopt, "This Mac");
    service.startHosting();
    service.stopHosting();
  });
  EXPECT_FALSE(service.curtainHostHeld.get());
  EXPECT_FALSE(service.muteHostHeld.get());
  bench.onMain([&] { service.startHosting(); });
  EXPECT_TRUE(service.curtainHostHeld.get());
  EXPECT_TRUE(service.isCurtainAwaitingFirstPeer.get());
  EXPECT_TRUE(service.muteHostHeld.get());
  EXPECT_EQ(log.matching("restored armed"),
            (std::vector<std::string>{"TavrelMac:curtain restored armed=1", "TavrelMac:mute restored armed=1"}));
}

TEST(HostSessionServiceSettings, HostIdentityNameLimitAndKindAnnouncedOnce) {
  SessionBench bench;
  auto& service = bench.make();
  testing::LogCapture log;
  bench.onMain([&] { service.startHosting(); });
  auto client = bench.addLANClient();
  bench.authorize(client);
  bench.neighbours.lan->armed.insert(client);
  const std::string sixtyOne(61, 'a');
  const std::string e = "\xC3\xA9";  // two bytes, one character
  struct Case {
    std::string name;
    HostMacKindWrite kind;
    std::optional<std::string> stored;  // none: refused, the earlier name stays
    std::size_t announcements;
  };
  const std::vector<Case> cases = {
      {"  " + sixtyOne + e + "\n", HostMacKindWrite::omit(), sixtyOne + e, 1},             // 63 bytes
      {sixtyOne + "b" + e, HostMacKindWrite::omit(), std::nullopt, 0},                       // 64 bytes
      {"Studio", HostMacKindWrite::ofKind(HostMacKind::macStudio), std::string("Studio"), 1},  // a new kind
      {"Studio", HostMacKindWrite::ofKind(HostMacKind::macStudio), std::string("Studio"), 1},  // the same kind
      {"Studio", HostMacKindWrite::automatic(), std::string("Studio"), 1},                   // back to automatic
      {"", HostMacKindWrite::automatic(), std::nullopt, 1},                                   // the Mac's own name
  };
  std::optional<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = bench.neighbours.journal->matching("lan.send " + client.shortID() + " hostMacKind").size();
    bench.onMain([&] { service.setHostIdentity(c.name, c.kind); });
    const auto after = bench.neighbours.journal->matching("lan.send " + client.shortID() + " hostMacKind").size();
    EXPECT_EQ(after - before, c.announcements);
    if (c.stored || c.name.empty()) expected = c.stored;
    EXPECT_EQ(service.customHostDisplayName.get(), expected);
    EXPECT_EQ(bench.defaults->stringValue("quolm.tavrel.hostDisplayName"), expected);
  }
  EXPECT_EQ(log.matching("setHostIdentity refused"),
            std::vector<std::string>{"TavrelMac: setHostIdentity refused — name 64 bytes"});
  EXPECT_FALSE(service.hostMacKindOverride.get().has_value());
}

constexpr std::uint32_t kEscapeModifiers = key_modifier::command | key_modifier::option | key_modifier::shift;

// One authorised device, and the curtain turned on over display 1.
void curtainOneDevice(SessionBench& bench) {
  const auto client = bench.addLANClient();
  bench.authorize(client);
  bench.onMain([&] {
    bench.service->setDisplayInfo(DisplayInfo{.displayID = 1});
    bench.service->setCurtain(true, std::nullopt);
  });
}

// A shown curtain with one authorised device, the real client-session handlers behind it.
struct CurtainedBench {
  CurtainedBench() {
    bench.neighbours.realHandlers = ClientSessionHandlers::make();
    bench.make();
    curtainOneDevice(bench);
  }
  bool showing() const { return bench.neighbours.curtain->isShowing(); }
  SessionBench bench;
};

TEST(HostSessionServiceSettings, TheEscapeChordLowersAShownCurtainFromEitherMonitor) {
  for (const auto target : {SimKeyMonitors::Target::otherProgram, SimKeyMonitors::Target::thisProgram}) {
    const bool ownProgram = target == SimKeyMonitors::Target::thisProgram;
    SCOPED_TRACE(ownProgram ? "this program has the focus" : "another program has the focus");
    testing::LogCapture log;
    CurtainedBench curtained;
    auto& bench = curtained.bench;
    ASSERT_TRUE(curtained.showing());
    EXPECT_EQ(bench.keys.globalCount(), 1);
    EXPECT_EQ(bench.keys.localCount(), 1);
    // Showing it again keeps the one pair of monitors.
    bench.onMain([&] { bench.service->refreshCurtain(); });
    EXPECT_EQ(bench.keys.globalCount() + bench.keys.localCount(), 2);
    EXPECT_EQ(log.matching("escape hotkey armed"),
              std::vector<std::string>{"TavrelMac:curtain escape hotkey armed (\u2318\u21e7\u2325C)"});

    // Other keys pass; Control added makes another chord.
    EXPECT_TRUE(bench.keys.press({0, "c"}, target));
    EXPECT_TRUE(bench.keys.press({kEscapeModifiers | key_modifier::control, "c"}, target));
    bench.scheduler.runUntilIdle();
    EXPECT_TRUE(curtained.showing());

    // The chord, upper-case as with Shift held: swallowed only when it was aimed at this program.
    EXPECT_EQ(bench.keys.press({kEscapeModifiers, "C"}, target), !ownProgram);
    bench.scheduler.runUntilIdle();
    EXPECT_FALSE(curtained.showing());
    // The hold stays; the curtain waits for the next device, and its monitors are gone.
    EXPECT_TRUE(bench.service->isCurtainEnabled.get());
    EXPECT_TRUE(bench.service->isCurtainAwaitingFirstPeer.get());
    EXPECT_EQ(bench.keys.globalCount() + bench.keys.localCount(), 0);
    EXPECT_FALSE(bench.service->curtainEscapeGlobalMonitor.get().has_value());
    EXPECT_EQ(log.matching("curtain suspended"), std::vector<std::string>{"TavrelMac:curtain suspended — \u2318\u21e7\u2325C"});
  }
}

TEST(HostSessionServiceSettings, EscapeMonitorsEndWithTheCurtainAndWithHosting) {
  CurtainedBench curtained;
  auto& bench = curtained.bench;
  bench.onMain([&] { bench.service->setCurtain(false, std::nullopt); });
  EXPECT_EQ(bench.keys.globalCount() + bench.keys.localCount(), 0);

  bench.onMain([&] { bench.service->setCurtain(true, std::nullopt); });
  ASSERT_EQ(bench.keys.globalCount(), 1);
  bench.onMain([&] { bench.service->stopHosting(); });
  EXPECT_EQ(bench.keys.globalCount() + bench.keys.localCount(), 0);
  EXPECT_FALSE(bench.service->curtainEscapeLocalMonitor.get().has_value());
}

TEST(HostSessionServiceSettings, ARefusedGlobalMonitorLeavesOneLocalMonitorNotOnePerRefresh) {
  SessionBench bench;
  bench.keys.refuseChord({kEscapeModifiers, "c"});
  bench.make();
  curtainOneDevice(bench);
  bench.onMain([&] {
    bench.service->refreshCurtain();
    bench.service->refreshCurtain();
  });
  EXPECT_FALSE(bench.service->curtainEscapeGlobalMonitor.get().has_value());
  EXPECT_EQ(bench.keys.localCount(), 1);
  bench.onMain([&] { bench.service->setCurtain(false, std::nullopt); });
  EXPECT_EQ(bench.keys.localCount(), 0);
}

// Where no program may watch for the escape chord desktop-wide (GNOME on Wayland gives no
// means; on X11 another program may hold it), using this computer is the way back, devices
// connected or not; with the chord watched, using it changes nothing while a device is here.
TEST(HostSessionServiceSettings, WithoutAWatchedEscapeChordUsingThisComputerLowersTheCurtain) {
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "the chord is watched" : "the chord cannot be watched");
    testing::LogCapture log;
    SessionBench bench;
    bench.neighbours.realHandlers = ClientSessionHandlers::make();
    if (!watched) bench.keys.refuseChord({kEscapeModifiers, "c"});
    bench.make();
    curtainOneDevice(bench);
    ASSERT_TRUE(bench.neighbours.curtain->isShowing());
    EXPECT_EQ(bench.neighbours.localActivity->hasTap(), !watched) << "the watch runs only when it is the way back";
    EXPECT_EQ(log.count("escape hotkey not watched on this desktop"), watched ? 0u : 1u);
    bench.onMain([&] { bench.service->refreshCurtain(); });
    EXPECT_EQ(log.count("escape hotkey not watched"), watched ? 0u : 1u) << "said once a showing";

    bench.onMain([&] { bench.neighbours.localActivity->onLocalActivity(); });
    EXPECT_EQ(bench.neighbours.curtain->isShowing(), watched);
    EXPECT_EQ(bench.service->isCurtainAwaitingFirstPeer.get(), !watched);
    EXPECT_TRUE(bench.service->isCurtainEnabled.get()) << "the hold stays";
  }
}

TEST(HostSessionServiceSettings, TurningConnectNoticesOnAsksOnceAndReadsTheAnswerBack) {
  using Authorization = HostSessionService::NotificationAuthorization;
  for (const bool grants : {true, false}) {
    SCOPED_TRACE(grants ? "the user allows" : "the user refuses");
    SessionBench bench;
    auto& service = bench.make();
    bench.notifications.setAnswerToRequest(grants);
    bench.onMain([&] { service.setNotifyOnConnect(true); });
    EXPECT_EQ(bench.defaults->boolValue("quolm.tavrel.notifyOnConnect"), std::optional<bool>(true));
    EXPECT_EQ(bench.notifications.requests(), 1);
    EXPECT_EQ(service.notificationAuthorization.get(), grants ? Authorization::authorized : Authorization::denied);

    // Decided once, it is not asked again; turning the notices off asks nothing either.
    bench.onMain([&] {
      service.setNotifyOnConnect(false);
      service.setNotifyOnConnect(true);
    });
    EXPECT_EQ(bench.notifications.requests(), 1);
  }
}

TEST(HostSessionServiceSettings, NotificationSettingsAreReadBackAndTheirPaneOpens) {
  using Authorization = HostSessionService::NotificationAuthorization;
  SessionBench bench;
  auto& service = bench.make();
  int changes = 0;
  auto watch = service.notificationAuthorization.observe([&] { ++changes; });
  bench.notifications.setStatus(NotificationAuthorizationStatus::denied);
  bench.onMain([&] {
    service.refreshNotificationSettings();
    service.refreshNotificationSettings();
  });
  EXPECT_EQ(service.notificationAuthorization.get(), Authorization::denied);
  EXPECT_EQ(changes, 1) << "the same answer twice is one change";
  EXPECT_EQ(bench.notifications.requests(), 0) << "reading the settings asks the user nothing";
  bench.notifications.setStatus(NotificationAuthorizationStatus::notDetermined);
  bench.notifications.setAnswerToRequest(true);
  bench.onMain([&] { service.requestNotificationAuthorization(); });
  EXPECT_EQ(bench.notifications.requests(), 1);
  EXPECT_EQ(service.notificationAuthorization.get(), Authorization::authorized);

  bench.onMain([&] { service.openNotificationSettings(); });
  EXPECT_EQ(bench.settings.opened(), std::vector<SettingsPane>{SettingsPane::notifications});
}

}  // namespace
}  // namespace tavrel
