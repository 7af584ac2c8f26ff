#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/session/host_session_service.h"
#include "host/session/testing/session_bench.h"
#include "platform/display/sim/sim_display_registry.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::SessionBench;

const std::string kRefused(HostSessionService::kScreenRecordingRefused);

long indexOf(const std::vector<std::string>& entries, const std::string& entry) {
  return std::find(entries.begin(), entries.end(), entry) - entries.begin();
}

std::size_t countOf(const std::vector<std::string>& entries, const std::string& entry) {
  return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), entry));
}

TEST(HostSessionServiceHosting, CaptureCheckDecidesTheStart) {
  enum class Probe { works, worksAfterThreeSeconds, silent, refused };
  struct Case {
    const char* name;
    Probe probe;
    double startsAt;  // seconds after the call; negative: never
    std::string line;
  };
  const std::vector<Case> cases = {
      {"probe true", Probe::works, 0, ""},
      {"probe true after 3 s", Probe::worksAfterThreeSeconds, 3, ""},
      {"probe silent", Probe::silent, 10,
       "TavrelMac:hosting Screen Recording check did not answer in 10s — starting on the preflight's word"},
      {"probe false", Probe::refused, -1, "TavrelMac:hosting not started — Screen Recording refused by macOS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBench bench;
    auto& service = bench.make();
    testing::LogCapture log;
    auto permissions = bench.neighbours.permissions;
    permissions->probeAnswersLater = c.probe == Probe::worksAfterThreeSeconds || c.probe == Probe::silent;
    permissions->refusedByCapture = c.probe == Probe::refused;
    bench.onMain([&] {
      service.startHostingWhenReady();
      service.startHostingWhenReady();  // a check is under way: nothing more
    });
    if (c.probe == Probe::worksAfterThreeSeconds) {
      bench.scheduler.advance(2.9);
      EXPECT_FALSE(service.isRunning.get());
      bench.scheduler.advance(0.1);
      permissions->laterProbe.settle(true);
      bench.scheduler.runUntilIdle();
    } else if (c.probe == Probe::silent) {
      bench.scheduler.advance(9.9);
      EXPECT_FALSE(service.isRunning.get());
      EXPECT_TRUE(service.isVerifyingCapture.get());
      bench.scheduler.advance(0.1);
    }
    EXPECT_EQ(service.isRunning.get(), c.startsAt >= 0);
    EXPECT_FALSE(service.isVerifyingCapture.get());
    // The deadline's late answer changes nothing, nor does the probe's own late answer.
    bench.scheduler.advance(20);
    if (c.probe == Probe::silent) {
      permissions->laterProbe.settle(true);
      bench.scheduler.runUntilIdle();
    }
    const auto entries = bench.neighbours.journal->entries();
    EXPECT_EQ(countOf(entries, "permissions.refresh"), 1u);
    EXPECT_EQ(countOf(entries, "lan.start"), c.startsAt >= 0 ? 1u : 0u);
    if (!c.line.empty()) {
      EXPECT_EQ(log.matching(c.line).size(), 1u);
    }
    if (c.probe == Probe::refused) {
      EXPECT_EQ(service.connectionState.get(), ConnectionState::failed(kRefused));
      EXPECT_EQ(service.statusDetail.get(), std::optional<std::string>(kRefused));
      EXPECT_EQ(countOf(entries, "windows.open tavrel"), 1u);
    }
  }
}

TEST(HostSessionServiceHosting, MissingPermissionChangesNothing) {
  SessionBench bench;
  auto& service = bench.make();
  bench.neighbours.permissions->accessibility = false;
  bench.onMain([&] { service.startHostingWhenReady(); });
  EXPECT_FALSE(service.isVerifyingCapture.get());
  EXPECT_EQ(service.connectionState.get(), ConnectionState::disconnected());
  EXPECT_TRUE(service.needsAttention());
  // Called directly, the start refuses and opens the setup window.
  bench.onMain([&] { service.startHosting(); });
  EXPECT_EQ(
      service.connectionState.get(),
      ConnectionState::failed("Tavrel can’t capture or drive this desktop: start it in an X session whose server has "
                              "the MIT-SHM, DAMAGE, XFIXES and XTEST extensions."));
  EXPECT_EQ(bench.neighbours.journal->matching("windows.open"), std::vector<std::string>{"windows.open tavrel"});
}

TEST(HostSessionServiceHosting, StartsInOrderAndArmsPairingOnTheFirstStartOnly) {
  SessionBench bench;
  auto& service = bench.make();
  int armed = 0;
  service.hostingHooks.armPairingWindow = [&] { ++armed; };
  service.hostingHooks.hostEndpointID = [] { return std::optional<std::string>("endpoint-1"); };
  bench.onMain([&] { service.startHosting(); });
  ASSERT_TRUE(service.isRunning.get());
  EXPECT_EQ(service.statusDetail.get(), std::optional<std::string>("Advertising Local + Remote…"));
  const auto entries = bench.neighbours.journal->entries();
  EXPECT_LT(indexOf(entries, "lockMonitor.start"), indexOf(entries, "lan.setBonjourEndpointID endpoint-1"));
  EXPECT_LT(indexOf(entries, "lan.setBonjourEndpointID endpoint-1"), indexOf(entries, "lan.start"));
  EXPECT_LT(indexOf(entries, "lan.start"), indexOf(entries, "p2p.start"));
  EXPECT_LT(indexOf(entries, "p2p.start"), static_cast<long>(entries.size()));
  EXPECT_EQ(armed, 1);
  EXPECT_EQ(bench.defaults->boolValue("quolm.tavrel.hasEverHosted"), std::optional<bool>(true));
  // The captured display: its size in points, at the origin.
  ASSERT_TRUE(service.displayInfo().get().has_value());
  EXPECT_EQ(service.displayInfo().get()->displayID, 1u);
  EXPECT_EQ(service.displayInfo().get()->boundsWidth, 1920);
  EXPECT_EQ(service.displayInfo().get()->boundsX, 0);
  EXPECT_EQ(service.activeCaptureDisplayName.get(), "");  // the fake capture lists nothing

  bench.onMain([&] {
    service.stopHosting();
    service.startHosting();
  });
  EXPECT_TRUE(service.isRunning.get());
  EXPECT_EQ(armed, 1);

  // A Mac that already trusts a phone: the flag is set, pairing is not armed.
  SessionBench trusted;
  auto& other = trusted.make();
  int otherArmed = 0;
  other.hostingHooks.armPairingWindow = [&] { ++otherArmed; };
  other.hostingHooks.hasTrustedPhones = [] { return true; };
  trusted.onMain([&] { other.startHosting(); });
  EXPECT_EQ(otherArmed, 0);
  EXPECT_EQ(trusted.defaults->boolValue("quolm.tavrel.hasEverHosted"), std::optional<bool>(true));
}

DisplayRecord displayOfWidth(DisplayID id, double width) {
  return SimDisplayRegistry::makeRecord(id, "D" + std::to_string(id), {0, 0, width, 900}, 2);
}

TEST(HostSessionServiceHosting, PinnedDisplayPresentOrAbsent) {
  {
    SessionBench bench;
    auto& service = bench.make();
    bench.displays.setDisplays({displayOfWidth(1, 1440), displayOfWidth(2, 1600)});
    ASSERT_TRUE(bench.defaults->setInteger("quolm.tavrel.pinnedCaptureDisplayID", 2));
    bench.onMain([&] { service.startHosting(); });
    EXPECT_EQ(service.captureManagement().pinnedCaptureDisplayID(), std::optional<std::uint32_t>(2));
    EXPECT_EQ(service.displayInfo().get()->boundsWidth, 1600);
    EXPECT_EQ(service.displayInfo().get()->backingScaleFactor, 2);
  }
  {
    SessionBench bench;
    auto& service = bench.make();
    testing::LogCapture log;
    bench.displays.setDisplays({displayOfWidth(1, 1440), displayOfWidth(2, 1600)});
    ASSERT_TRUE(bench.defaults->setInteger("quolm.tavrel.pinnedCaptureDisplayID", 5));
    // What the pin bookkeeping records when display 5 goes away.
    bench.onMain([&] {
      service.captureManagement().setDisplacedPinnedDisplayID(5);
      service.startHosting();
    });
    EXPECT_EQ(service.captureManagement().pinnedCaptureDisplayID(), std::optional<std::uint32_t>(1));
    EXPECT_EQ(log.matching("absent"),
              std::vector<std::string>{"TavrelMac:pinned display=5 absent — capturing display=1 until it returns"});
    EXPECT_EQ(bench.defaults->integerValue("quolm.tavrel.pinnedCaptureDisplayID"), std::optional<std::int64_t>(5));
  }
  {
    // Nothing pinned, nothing stored (a stored 0 or negative is ignored): the first screen.
    for (std::int64_t stored : {0, -3}) {
      SessionBench bench;
      auto& service = bench.make();
      ASSERT_TRUE(bench.defaults->setInteger("quolm.tavrel.pinnedCaptureDisplayID", stored));
      bench.onMain([&] { service.startHosting(); });
      EXPECT_EQ(bench.defaults->integerValue("quolm.tavrel.pinnedCaptureDisplayID"), std::optional<std::int64_t>(1));
    }
  }
}

// A pin belongs to the set of displays it was made on: another X server (or the simulated
// display) numbers its displays anew, so a pin from there is not taken for one here.
TEST(HostSessionServiceHosting, APinFromAnotherDisplaySetIsNotRestored) {
  {
    SessionBench bench;
    auto& service = bench.make("(simulated display)");
    bench.displays.setDisplays({displayOfWidth(1, 1920)});
    bench.onMain([&] { service.startHosting(); });
    EXPECT_EQ(bench.defaults->stringValue("quolm.tavrel.pinnedCaptureDisplaySet"),
              std::optional<std::string>("(simulated display)"));
  }
  struct Case {
    std::string displaySet;
    std::uint32_t pinned;
  };
  for (const Case& c : {Case{"(X display :0)", 60}, Case{"(simulated display)", 1}}) {
    SCOPED_TRACE(c.displaySet);
    SessionBench bench;
    ASSERT_TRUE(bench.defaults->setInteger("quolm.tavrel.pinnedCaptureDisplayID", 1));
    ASSERT_TRUE(bench.defaults->setString("quolm.tavrel.pinnedCaptureDisplaySet", "(simulated display)"));
    auto& service = bench.make(c.displaySet);
    testing::LogCapture log;
    bench.displays.setDisplays({displayOfWidth(60, 1920), displayOfWidth(1, 1440)});
    bench.onMain([&] { service.startHosting(); });
    EXPECT_EQ(service.captureManagement().pinnedCaptureDisplayID(), std::optional<std::uint32_t>(c.pinned));
    EXPECT_EQ(log.count("absent"), 0u) << "a pin of another display set is not missing here";
    EXPECT_EQ(bench.defaults->stringValue("quolm.tavrel.pinnedCaptureDisplaySet"),
              std::optional<std::string>(c.displaySet));
  }
}

TEST(HostSessionServiceHosting, NoScreenWithTheLidClosedWaitsForOne) {
  SessionBench bench;
  auto& service = bench.make();
  testing::LogCapture log;
  bench.displays.setDisplays({});
  bench.neighbours.powerControl->clamshellClosed = true;
  bench.neighbours.headlessDisplay->needed = false;
  bench.onMain([&] { service.startHosting(); });
  EXPECT_FALSE(service.isRunning.get());
  EXPECT_TRUE(service.startOwedDisplay.get());
  EXPECT_EQ(service.connectionState.get(), ConnectionState::failed("No display found."));
  EXPECT_EQ(log.matching("hosting found no display"),
            std::vector<std::string>{"TavrelMac:hosting found no display (lid closed) — waiting for one"});
  EXPECT_TRUE(bench.neighbours.journal->matching("headless.build").empty());
  EXPECT_EQ(bench.neighbours.journal->matching("windows.open"), std::vector<std::string>{"windows.open tavrel"});
}

TEST(HostSessionServiceHosting, HeadlessBuildRetriesBackOffToAMinute) {
  SessionBench bench;
  auto& service = bench.make();
  testing::LogCapture log;
  bench.displays.setDisplays({});
  bench.neighbours.headlessDisplay->needed = true;
  bench.neighbours.headlessDisplay->buildSucceeds = false;
  bench.onMain([&] { service.startHostingWhenReady(); });
  EXPECT_EQ(service.headlessRetryAttempts.get(), 1);
  for (double delay : {5.0, 10.0, 20.0, 40.0, 60.0}) {
    bench.scheduler.advance(delay - 0.01);
    const auto before = log.matching("headless display retry").size();
    bench.scheduler.advance(0.01);
    EXPECT_EQ(log.matching("headless display retry").size(), before + 1) << delay;
  }
  EXPECT_EQ(log.matching("headless display retry"),
            (std::vector<std::string>{"TavrelMac:headless display retry 1 in 5s (hosting start)",
                                      "TavrelMac:headless display retry 2 in 10s (hosting start)",
                                      "TavrelMac:headless display retry 3 in 20s (hosting start)",
                                      "TavrelMac:headless display retry 4 in 40s (hosting start)",
                                      "TavrelMac:headless display retry 5 in 60s (hosting start)",
                                      "TavrelMac:headless display retry 6 in 60s (hosting start)"}));
  EXPECT_TRUE(service.startOwedDisplay.get());
  // A screen arrives: the next retry starts hosting and the count goes back to 0.
  bench.displays.setDisplays({displayOfWidth(1, 1440)});
  bench.scheduler.advance(60);
  EXPECT_TRUE(service.isRunning.get());
  EXPECT_EQ(service.headlessRetryAttempts.get(), 0);
  EXPECT_FALSE(service.startOwedDisplay.get());
}

TEST(HostSessionServiceHosting, StartWhileTheHeadlessDisplayIsBeingBuiltTouchesNothing) {
  SessionBench bench;
  auto& service = bench.make();
  bench.onMain([&] {
    service.isPreparingHeadlessDisplay.set(true);
    service.startHosting();
  });
  EXPECT_FALSE(service.isRunning.get());
  EXPECT_FALSE(service.captureManagement().pinnedCaptureDisplayID().has_value());
  EXPECT_TRUE(bench.neighbours.journal->matching("lan.").empty());
}

TEST(HostSessionServiceHosting, StopRemovesClientsFirstAndReleasesEveryHold) {
  SessionBench bench;
  auto& service = bench.make();
  bench.onMain([&] {
    service.setKeepActive(true);
    service.startHosting();
  });
  auto client = bench.addLANClient();
  bench.authorize(client);
  bench.onMain([&] {
    service.pipeline(client);
    service.curtainHostHeld.set(true);
    service.curtainRemoteHolders.set({"phone-a"});
    service.isCurtainEnabled.set(true);
    service.muteHostHeld.set(true);
    service.muteRemoteHolders.set({{"phone-a", "Ana"}});
    service.muteNote.set("kept silent");
    service.clientSession(client).setAudioOn(true);
    service.curtainEscapeGlobalMonitor.set(bench.keys.addGlobalMonitor({key_modifier::command, "c"}, bench.scheduler,
                                                                       [](const KeyDown&) {}));
    service.curtainEscapeLocalMonitor.set(bench.keys.addLocalMonitor([](const KeyDown&) { return false; }));
    service.scheduleHeadlessRetry("test");
  });
  const auto journalBefore = bench.neighbours.journal->entries().size();
  bench.onMain([&] { service.stopHosting(); });
  auto entries = bench.neighbours.journal->entries();
  entries.erase(entries.begin(), entries.begin() + static_cast<long>(journalBefore));
  EXPECT_LT(indexOf(entries, "handlers.clientRemoved " + client.shortID()), indexOf(entries, "lan.stop"));
  EXPECT_LT(indexOf(entries, "lan.stop"), indexOf(entries, "p2p.stop"));
  EXPECT_LT(indexOf(entries, "p2p.stop"), static_cast<long>(entries.size()));
  // Both power holds end released although keep-active is on.
  EXPECT_EQ(bench.neighbours.journal->matching("power.setKeepActive").back(), "power.setKeepActive 0");
  EXPECT_EQ(bench.neighbours.journal->matching("power.setViewerDisplayHold").back(), "power.setViewerDisplayHold 0");
  // Both escape monitors were taken out of the desktop's key handling.
  EXPECT_EQ(bench.keys.globalCount() + bench.keys.localCount(), 0);

  EXPECT_FALSE(service.isRunning.get());
  EXPECT_TRUE(service.clients->empty());
  EXPECT_FALSE(service.curtainHostHeld.get());
  EXPECT_TRUE(service.curtainRemoteHolders->empty());
  EXPECT_FALSE(service.isCurtainEnabled.get());
  EXPECT_FALSE(service.muteHostHeld.get());
  EXPECT_TRUE(service.muteRemoteHolders->empty());
  EXPECT_FALSE(service.muteNote.get().has_value());
  EXPECT_TRUE(service.clientIDsWhere([](const ClientSession& session) { return session.audioOn(); }).empty());
  EXPECT_FALSE(service.curtainEscapeGlobalMonitor.get().has_value());
  EXPECT_FALSE(service.fpsDisplayTimer.get());
  EXPECT_FALSE(service.headlessRetryWork.get().has_value());
  EXPECT_EQ(service.headlessRetryAttempts.get(), 0);
  EXPECT_FALSE(service.displayInfo().get().has_value());
  EXPECT_FALSE(service.captureManagement().pinnedCaptureDisplayID().has_value());
  EXPECT_EQ(service.connectionState.get(), ConnectionState::disconnected());
  EXPECT_TRUE(service.reservedSlots().empty());
  // The stored pin stays; the cancelled retry and the statistics timer never fire again.
  EXPECT_EQ(bench.defaults->integerValue("quolm.tavrel.pinnedCaptureDisplayID"), std::optional<std::int64_t>(1));
  const auto statisticsBefore = bench.neighbours.journal->matching("handlers.sampleStatistics").size();
  bench.scheduler.advance(120);
  EXPECT_EQ(bench.neighbours.journal->matching("handlers.sampleStatistics").size(), statisticsBefore);
  EXPECT_FALSE(service.isVerifyingCapture.get());
  EXPECT_FALSE(service.isRunning.get());
}

TEST(HostSessionServiceHosting, StatisticsTimerTicksEveryQuarterSecond) {
  SessionBench bench;
  auto& service = bench.make();
  bench.onMain([&] { service.startHosting(); });
  bench.scheduler.advance(1.0);
  EXPECT_EQ(bench.neighbours.journal->matching("handlers.sampleStatistics").size(), 4u);
}

TEST(HostSessionServiceHosting, RefusedScreenRecordingStopsOnlyARunningHost) {
  SessionBench bench;
  auto& service = bench.make();
  testing::LogCapture log;
  bench.onMain([&] { service.stopHostingForRefusedScreenRecording(); });
  EXPECT_TRUE(log.matching("hosting stopped").empty());
  EXPECT_TRUE(bench.neighbours.journal->matching("windows.open").empty());
  EXPECT_TRUE(bench.neighbours.journal->matching("lan.stop").empty());

  bench.onMain([&] {
    service.startHosting();
    service.stopHostingForRefusedScreenRecording();
  });
  EXPECT_FALSE(service.isRunning.get());
  EXPECT_EQ(service.connectionState.get(), ConnectionState::failed(kRefused));
  EXPECT_EQ(service.statusDetail.get(), std::optional<std::string>(kRefused));
  EXPECT_EQ(log.matching("hosting stopped"),
            std::vector<std::string>{"TavrelMac:hosting stopped — Screen Recording refused by macOS (relaunch required)"});
}

}  // namespace
}  // namespace tavrel
