#include <gtest/gtest.h>

#include "host/session/session_capture_manager_fixture.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::CaptureBench;
using testing::LogCapture;

struct Entry {
  std::uint32_t id;
  std::string name;
  bool primary;
  bool active;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> entries(const std::vector<CaptureDisplayDescriptor>& list) {
  std::vector<Entry> out;
  for (const auto& d : list) out.push_back({d.displayID, d.name, d.isPrimary, d.isActive});
  return out;
}

int displayListsSent(CaptureBench& bench, std::optional<HostClientID> to = std::nullopt) {
  int count = 0;
  for (const auto& sent : bench.neighbours.p2p->sent) {
    if (sent.message.is<msg::DisplayList>() && (!to || sent.client == *to)) ++count;
  }
  return count;
}

TEST(SessionCaptureLists, ListPositionsSparesAndTheActiveEntry) {
  struct Case {
    const char* name;
    std::set<std::uint32_t> spares;
    std::optional<std::uint32_t> pinned;
    std::vector<Entry> expected;
  };
  auto unnamed = [](DisplayID id, double x) { return SimDisplayRegistry::makeRecord(id, "", {x, 0, 800, 600}); };
  const std::vector<Case> cases = {
      {"a skipped spare keeps the later fallback name", {2}, 1,
       {{1, "Built-in Display", true, true}, {3, "Display 3", false, false}}},
      {"nothing pinned: nothing active", {}, std::nullopt,
       {{1, "Built-in Display", true, false}, {2, "Display 2", false, false}, {3, "Display 3", false, false}}},
      {"the first screen a spare: nothing primary", {1}, 3,
       {{2, "Display 2", false, false}, {3, "Display 3", false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureBench bench;
    bench.displays.setDisplays({CaptureBench::mainRecord(), unnamed(2, 1440), unnamed(3, 2240)});
    bench.neighbours.pool->spares = c.spares;
    std::vector<CaptureDisplayDescriptor> list;
    bench.onMain([&] {
      bench.manager().setPinnedCaptureDisplayID(c.pinned);
      list = bench.manager().currentDisplayList();
    });
    EXPECT_EQ(entries(list), c.expected);
  }
}

TEST(SessionCaptureLists, TheSameListIsBroadcastOnceAndAnEmptyListNever) {
  CaptureBench bench;
  bench.host();
  auto viewer = bench.client("phone-a");
  bench.onMain([&] {
    bench.service->lastBroadcastDisplayList.set({});
    bench.manager().sendDisplayListIfChanged();
    bench.manager().sendDisplayListIfChanged();
  });
  EXPECT_EQ(displayListsSent(bench, viewer->id), 1);

  bench.displays.setDisplays({});
  bench.onMain([&] {
    bench.service->lastBroadcastDisplayList.set({});
    bench.manager().sendDisplayListIfChanged();
  });
  EXPECT_EQ(displayListsSent(bench), 1);
}

TEST(SessionCaptureLists, PickingADisplayMovesTheClientOnlyWhenSomebodyElseWatchesTheSharedCapture) {
  struct Case {
    const char* name;
    bool secondViewer;
    bool sameDevice;
    bool added;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"alone: the shared capture is retargeted instead", false, false, false, false},
      {"another device watches: a capture of its own", true, false, false, true},
      {"the same device twice is nobody else", true, true, false, false},
      {"an added display always gets its own capture", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureBench bench;
    LogCapture log;
    bench.host();
    auto picker = bench.client("phone-a");
    if (c.secondViewer) bench.client(c.sameDevice ? "phone-a" : "phone-b");
    if (c.added) bench.neighbours.pool->liveAdded = {CaptureBench::kSide};
    bool answer = false;
    bench.onMain([&] { answer = bench.manager().handleSelectDisplay(CaptureBench::kSide, picker->id); });
    EXPECT_EQ(answer, c.moved);
    EXPECT_EQ(bench.manager().clientSideCaptures().contains(picker->id), c.moved);
    if (c.moved) {
      EXPECT_EQ(log.count("TavrelMac:capture of display 2 made — a device's Mac Screen moved it there"), 1u);
      ASSERT_TRUE(bench.service->displayInfo(picker->id).has_value());
      EXPECT_EQ(bench.service->displayInfo(picker->id)->displayID, CaptureBench::kSide);
      std::vector<CaptureDisplayDescriptor> own;
      bench.onMain([&] { own = bench.manager().displayList(picker->id); });
      ASSERT_EQ(own.size(), 2u);
      EXPECT_FALSE(own[0].isActive);
      EXPECT_TRUE(own[1].isActive);
    }
  }
}

TEST(SessionCaptureLists, PickingTheDisplayItAlreadyShowsSendsTheListAgainAndMovesNothing) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  bench.client("phone-a");
  auto picker = bench.client("phone-b");
  bench.onMain([&] { ASSERT_TRUE(bench.manager().handleSelectDisplay(CaptureBench::kSide, picker->id)); });
  const int before = displayListsSent(bench, picker->id);
  bench.onMain([&] { EXPECT_TRUE(bench.manager().handleSelectDisplay(CaptureBench::kSide, picker->id)); });
  EXPECT_EQ(displayListsSent(bench, picker->id), before + 1);
  EXPECT_EQ(log.count("now on display 2"), 1u);

  // Back on the pinned display: its own entry goes.
  bench.onMain([&] { EXPECT_TRUE(bench.manager().handleSelectDisplay(CaptureBench::kMain, picker->id)); });
  EXPECT_FALSE(bench.manager().clientSideCaptures().contains(picker->id));
  EXPECT_EQ(bench.service->displayInfo(picker->id), bench.service->displayInfoLookup());
}

}  // namespace
}  // namespace tavrel
