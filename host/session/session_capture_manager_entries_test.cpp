#include <gtest/gtest.h>

#include "host/session/session_capture_manager_fixture.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::CaptureBench;
using testing::LogCapture;

using testing::addedOf;

using Kind = MacDisplayEntry::Kind;

std::vector<MacDisplayEntry> entriesFor(CaptureBench& bench, std::optional<HostClientID> client) {
  std::vector<MacDisplayEntry> out;
  bench.onMain([&] { out = bench.manager().macDisplays(client); });
  return out;
}

const MacDisplayEntry* entry(const std::vector<MacDisplayEntry>& entries, std::uint32_t id) {
  for (const auto& e : entries) {
    if (e.displayID == id) return &e;
  }
  return nullptr;
}

TEST(SessionCaptureEntries, EntriesTellOwnAddedMainShownAndBuiltInDisplaysApart) {
  CaptureBench bench;
  bench.host();
  bench.displays.add(SimDisplayRegistry::makeRecord(501, "Virtual A", {1440, 0, 800, 600}));
  bench.displays.add(SimDisplayRegistry::makeRecord(502, "Virtual B", {2240, 0, 1024, 768}));
  bench.displays.add(SimDisplayRegistry::makeRecord(503, "Spare", {3300, 0, 100, 100}));
  auto& added = *addedOf(bench);
  added.put("phone-a", 1, 501, true);
  added.put("phone-b", 2, 502);
  bench.neighbours.pool->members = {501, 502, 503};
  bench.neighbours.pool->spares = {503};
  auto client = bench.client("phone-a");
  auto anonymous = bench.client("");

  const auto forClient = entriesFor(bench, client->id);
  ASSERT_EQ(forClient.size(), 4u) << "a spare display is never listed";
  const auto* builtIn = entry(forClient, CaptureBench::kMain);
  ASSERT_NE(builtIn, nullptr);
  EXPECT_EQ(builtIn->kind(), Kind::macOwn);
  EXPECT_EQ(builtIn->flags, MacDisplayEntry::mainFlag | MacDisplayEntry::builtInFlag | MacDisplayEntry::shownByDeviceFlag);
  EXPECT_EQ(builtIn->name, "Built-in Display");
  EXPECT_EQ(builtIn->pixelWidth, 2880u);
  const auto* mine = entry(forClient, 501);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->kind(), Kind::thisDevice);
  EXPECT_EQ(mine->number, 1);
  EXPECT_EQ(mine->flags, MacDisplayEntry::useAsDisplayFlag);
  EXPECT_EQ(mine->name, "Display 1");
  EXPECT_EQ(entry(forClient, 502)->kind(), Kind::otherDevice);

  for (const auto& e : entriesFor(bench, anonymous->id)) {
    EXPECT_NE(e.kind(), Kind::thisDevice) << "no device identity: every added display is another device's";
  }
  for (const auto& e : entriesFor(bench, std::nullopt)) {
    EXPECT_FALSE(e.isShownByDevice()) << "the Arrange Displays window's list";
  }
}

TEST(SessionCaptureEntries, AFillTheScreenDisplayInFrontOfTheBuiltInScreenTakesItsNameAndShape) {
  CaptureBench bench;
  bench.host();
  // The Mac's own screens are seen once, so their names and sizes are known.
  entriesFor(bench, std::nullopt);
  auto fitRecord = SimDisplayRegistry::makeRecord(900, "Tavrel Display", {0, 0, 1170, 2532});
  fitRecord.isMain = true;
  auto builtIn = CaptureBench::mainRecord();
  builtIn.isMain = false;
  builtIn.mirrors = 900;
  bench.displays.setDisplays({fitRecord, builtIn, CaptureBench::sideRecord()});
  bench.neighbours.pool->members = {900};

  const auto entries = entriesFor(bench, std::nullopt);
  const auto* fit = entry(entries, 900);
  ASSERT_NE(fit, nullptr);
  EXPECT_EQ(fit->name, "Built-in Display");
  EXPECT_TRUE(fit->isBuiltIn());
  EXPECT_TRUE(fit->isMain());
  std::optional<Size> shape;
  bench.onMain([&] { shape = bench.manager().displayShapes(entries); });
  EXPECT_EQ(shape, std::optional<Size>(Size{1440, 900}));
}

TEST(SessionCaptureEntries, AScreenWithoutANameIsListedAsDisplayAndNotRecorded) {
  CaptureBench bench;
  bench.host();
  bench.displays.update(CaptureBench::kSide, [](DisplayRecord& r) { r.name = "  \n"; });
  const auto entries = entriesFor(bench, std::nullopt);
  EXPECT_EQ(entry(entries, CaptureBench::kSide)->name, "Display");
  EXPECT_FALSE(bench.manager().macOwnScreenNames().contains(CaptureBench::kSide));
}

TEST(SessionCaptureEntries, RowsSaySizeAndUseAsDisplayWithNoBreakSpaces) {
  CaptureBench bench;
  AddedDisplays::Display display;
  display.key = {"phone-a", 2};
  display.name = "Display 2";
  display.deviceName = "Anna";
  display.shape = {Size{1194.4, 834}, 2388, 1668};
  display.useAsDisplay = true;
  display.displayID = 502;
  const auto row = bench.manager().addedDisplayRow(display);
  EXPECT_EQ(row.id, "phone-a#2");
  EXPECT_EQ(row.title, "Display 2");
  EXPECT_EQ(row.detail, "Anna · 1194\u00a0×\u00a0834 · Use\u00a0as\u00a0a\u00a0Display");
}

TEST(SessionCaptureEntries, SpareRowsAndRemoveAllFollowThePool) {
  using Role = VirtualDisplayPool::Role;
  CaptureBench bench;
  LogCapture log;
  bench.host();
  bench.displays.add(SimDisplayRegistry::makeRecord(503, "Spare One", {3300, 0, 100, 100}));
  bench.neighbours.pool->memberList = {{503, Role::added, true}, {900, Role::standIn, false}};
  bench.onMain([&] { bench.manager().refreshSpareDisplayRows(); });
  EXPECT_EQ(bench.service->spareDisplayRows.get(),
            (std::vector<HostSessionService::SpareDisplayRow>{{503, "Spare One"}}));
  EXPECT_FALSE(bench.service->canRemoveEveryDisplay.get()) << "a stand-in is in use";
  bench.onMain([&] { bench.manager().removeAllNowAtMac(); });
  EXPECT_EQ(log.count("Remove All Now"), 0u) << "not offered: ignored without a line";

  bench.neighbours.pool->memberList = {{503, Role::added, true}};
  addedOf(bench)->put("phone-a", 1, 501);
  bench.onMain([&] {
    bench.manager().refreshSpareDisplayRows();
    bench.manager().removeAllNowAtMac();
  });
  bench.scheduler.advance(1);
  EXPECT_EQ(log.count("TavrelMac:added displays — Remove All Now at the Mac: 1 added, 1 kept for reuse, fit=0"), 1u);
  EXPECT_EQ(bench.neighbours.journal->count("fitScreen.end Remove All Now at this computer"), 1u);
  EXPECT_TRUE(addedOf(bench)->displays.empty());
  EXPECT_EQ(log.count("TavrelMac:added displays — Remove All Now done:"), 1u);
}

TEST(SessionCaptureEntries, DisplaysAreKeptForAMinuteAfterTheLastDeviceLeft) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto& added = *addedOf(bench);
  added.put("phone-a", 1, 501);
  bench.onMain([&] { bench.service->lastAuthorizedPeerLeftAt = bench.scheduler.wallNow(); });
  bench.scheduler.advance(30);
  bench.onMain([&] {
    bench.manager().giveDisplaysBackToLocalUser();
    bench.manager().giveDisplaysBackToLocalUser();
  });
  bench.scheduler.advance(1);
  EXPECT_EQ(log.count("TavrelMac:added displays — kept for the person at this Mac: a device left less than a minute "
                      "ago"),
            1u)
      << "not logged again within 60 s";
  EXPECT_EQ(added.displays.size(), 1u);

  bench.scheduler.advance(30);
  bench.onMain([&] { bench.manager().giveDisplaysBackToLocalUser(); });
  bench.scheduler.advance(1);
  EXPECT_EQ(log.count("TavrelMac:added displays — 1 removed for the person at this Mac, no device here"), 1u);
  ASSERT_EQ(added.removed.size(), 1u);
  EXPECT_EQ(added.removed[0].reason, "somebody is using this Mac");
  EXPECT_FALSE(bench.manager().addedDisplayGiveBackQueued());
}

TEST(SessionCaptureEntries, OnlyAnAddedMainDisplayIsHandedBackWhileADeviceIsHere) {
  for (const bool mainAdded : {false, true}) {
    CaptureBench bench;
    LogCapture log;
    bench.host();
    bench.client("phone-a");
    auto& added = *addedOf(bench);
    added.put("phone-a", 1, 501);
    added.mainAdded = mainAdded;
    bench.onMain([&] { bench.manager().giveDisplaysBackToLocalUser(); });
    bench.scheduler.advance(1);
    EXPECT_EQ(log.count("kept for the person at this Mac: a device is connected"), 1u);
    EXPECT_EQ(added.handedOver.size(), mainAdded ? 1u : 0u);
    EXPECT_EQ(log.count("main handed back to this Mac's own screen"), mainAdded ? 1u : 0u);
    EXPECT_EQ(added.displays.size(), 1u);
    EXPECT_FALSE(bench.manager().addedDisplayGiveBackQueued());
  }
}

TEST(SessionCaptureEntries, ARemovalDecidedEarlierLooksAgainWhenItsTurnComes) {
  CaptureBench bench;
  bench.host();
  auto& added = *addedOf(bench);
  added.put("phone-a", 1, 501);
  // Another change runs first; meanwhile a device connects.
  const HostClientID entering{Uuid::random()};
  bench.onMain([&] {
    bench.manager().noteFitEnterStarted(entering);
    bench.manager().giveDisplaysBackToLocalUser();
  });
  bench.client("phone-a");
  bench.onMain([&] { bench.manager().fitEnterAnswered(entering); });
  bench.scheduler.advance(1);
  EXPECT_TRUE(added.removed.empty());
  EXPECT_FALSE(bench.manager().addedDisplayGiveBackQueued());
}

}  // namespace
}  // namespace tavrel
