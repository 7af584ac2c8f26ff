#include "base/tracked.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace tavrel {
namespace {

TEST(Tracked, EqualWritesAreSilentAndDifferentWritesNotifyOnce) {
  Tracked<std::optional<std::string>> name;
  int calls = 0;
  auto token = name.observe([&] { ++calls; });

  EXPECT_FALSE(name.set(std::nullopt));
  EXPECT_TRUE(name.set("desk"));
  EXPECT_FALSE(name.set("desk"));
  EXPECT_TRUE(name.set(std::nullopt));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(name.changeCount(), 2u);
}

TEST(Tracked, InPlaceChangesAlwaysNotifyEvenWhenNothingChanged) {
  Tracked<std::set<int>> ids;
  int calls = 0;
  auto token = ids.observe([&] { ++calls; });
  ids.mutate([](std::set<int>& s) { s.insert(1); });
  const auto erased = ids.mutate([](std::set<int>& s) { return s.erase(7); });
  EXPECT_EQ(erased, 0u);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ids.get(), (std::set<int>{1}));
}

TEST(Tracked, PointersCompareByIdentityNotByPointee) {
  Tracked<std::shared_ptr<int>> task;
  int calls = 0;
  auto token = task.observe([&] { ++calls; });
  auto first = std::make_shared<int>(5);
  task.set(first);
  task.set(first);
  task.set(std::make_shared<int>(5));  // same value, another object
  EXPECT_EQ(calls, 2);
}

struct NoEquality {
  int payload = 0;
};

TEST(Tracked, TypesWithoutEqualityNotifyOnEveryWrite) {
  Tracked<NoEquality> monitor;
  int calls = 0;
  auto token = monitor.observe([&] { ++calls; });
  monitor.set({});
  monitor.set({});
  EXPECT_EQ(calls, 2);
}

TEST(Tracked, DroppingTheObservationStopsNotificationsAndMayHappenInsideOne) {
  Tracked<int> value;
  int first = 0;
  int second = 0;
  TrackedObservation a = value.observe([&] { ++first; });
  TrackedObservation b;
  b = value.observe([&] {
    ++second;
    b.reset();  // an observer removing itself mid-notification
  });
  value.set(1);
  value.set(2);
  a.reset();
  value.set(3);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);
}

TEST(Tracked, ObservationOutlivingTheValueIsHarmless) {
  TrackedObservation token;
  {
    Tracked<int> value;
    token = value.observe([] {});
  }
  token.reset();
  SUCCEED();
}

}  // namespace
}  // namespace tavrel
