#include "host/transport/media_route_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/uuid.h"

namespace tavrel {
namespace {

// A route whose two fields are written together: a reader that ever sees them differ saw a
// torn or freed route.
struct Route {
  explicit Route(int n) : number(n), copy(n) {}
  int number;
  int copy;
};

using Table = MediaRouteTable<Route>;

HostClientID newClient() { return HostClientID{Uuid::random()}; }

TEST(MediaRouteTableTest, AJoinedClientsSlotReadsWhatIsPublishedUntilCleared) {
  Table table;
  const HostClientID client = newClient();
  const HostClientID other = newClient();
  table.join(client);
  table.join(other);
  const auto slot = table.slot(client);
  EXPECT_EQ(slot->route(), nullptr);

  const auto first = std::make_shared<Route>(1);
  const auto second = std::make_shared<Route>(2);
  EXPECT_TRUE(table.publish(client, first));
  EXPECT_EQ(slot->route(), first);
  EXPECT_EQ(table.find(client), first);
  EXPECT_EQ(table.find(other), nullptr);
  // A slot fetched later is the same slot.
  EXPECT_EQ(table.slot(client), slot);

  EXPECT_TRUE(table.publish(client, second));
  EXPECT_EQ(slot->route(), second);
  EXPECT_EQ(table.clear(client), second);
  EXPECT_EQ(slot->route(), nullptr);
  EXPECT_EQ(table.find(client), nullptr);
  EXPECT_EQ(table.clear(client), nullptr);
  // Clearing keeps the client: a route published again reaches the same slot.
  EXPECT_TRUE(table.publish(client, first));
  EXPECT_EQ(slot->route(), first);
  EXPECT_EQ(table.size(), 2u);
}

TEST(MediaRouteTableTest, ASlotOutlivingItsClientReadsEmpty) {
  Table table;
  const HostClientID client = newClient();
  table.join(client);
  const auto slot = table.slot(client);
  const auto route = std::make_shared<Route>(1);
  table.publish(client, route);

  EXPECT_EQ(table.leave(client), route);
  EXPECT_EQ(slot->route(), nullptr);
  EXPECT_EQ(table.size(), 0u);
  // Nothing reaches a departed client again: not a late publish, nor a slot asked for later.
  EXPECT_FALSE(table.publish(client, std::make_shared<Route>(2)));
  EXPECT_EQ(slot->route(), nullptr);
  const auto late = table.slot(client);
  EXPECT_NE(late, slot);
  EXPECT_EQ(late->route(), nullptr);
  EXPECT_EQ(table.leave(client), nullptr);
  EXPECT_EQ(table.size(), 0u);
}

TEST(MediaRouteTableTest, ASlotOutlivingItsTableHoldsNoRoute) {
  std::shared_ptr<const Table::Slot> slot;
  std::weak_ptr<Route> published;
  {
    Table table;
    const HostClientID client = newClient();
    table.join(client);
    slot = table.slot(client);
    auto route = std::make_shared<Route>(1);
    published = route;
    table.publish(client, std::move(route));
  }
  EXPECT_EQ(slot->route(), nullptr);
  EXPECT_TRUE(published.expired());
}

TEST(MediaRouteTableTest, ClearAllHandsBackEveryRouteAndKeepsTheClients) {
  Table table;
  const HostClientID routed = newClient();
  const HostClientID bare = newClient();
  table.join(routed);
  table.join(bare);
  const auto route = std::make_shared<Route>(1);
  table.publish(routed, route);
  const auto slot = table.slot(routed);

  EXPECT_EQ(table.clearAll(), std::vector<std::shared_ptr<Route>>{route});
  EXPECT_EQ(slot->route(), nullptr);
  EXPECT_EQ(table.size(), 2u);
}

// Clients come and go, their slots held by whoever sent their media: the table ends empty,
// and no route stays alive through a slot.
TEST(MediaRouteTableTest, DepartedClientsLeaveNothingBehind) {
  Table table;
  std::vector<std::shared_ptr<const Table::Slot>> held;
  std::vector<std::weak_ptr<Route>> routes;
  std::vector<HostClientID> present;
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 5; ++i) {
      const HostClientID client = newClient();
      table.join(client);
      held.push_back(table.slot(client));
      auto route = std::make_shared<Route>(round);
      routes.push_back(route);
      table.publish(client, std::move(route));
      present.push_back(client);
    }
    // Most leave at once, some a round later.
    while (present.size() > 2) {
      table.leave(present.front());
      present.erase(present.begin());
    }
    // Asking after a client that left adds nothing.
    (void)table.slot(newClient());
  }
  EXPECT_EQ(table.size(), 2u);
  for (const auto& client : present) table.leave(client);
  EXPECT_EQ(table.size(), 0u);
  for (const auto& slot : held) EXPECT_EQ(slot->route(), nullptr);
  for (const auto& route : routes) EXPECT_TRUE(route.expired());
}

// Readers on their own threads read the slot while the owner republishes and clears it: each
// read is empty or a whole live route, and the readers see the last route once it stands.
TEST(MediaRouteTableTest, ReadersSeeWholeRoutesWhileTheOwnerRepublishes) {
  Table table;
  const HostClientID client = newClient();
  table.join(client);
  const auto slot = table.slot(client);
  constexpr int lastRoute = 20'000;
  std::atomic<int> torn{0};
  auto read = [&] {
    for (;;) {
      const auto route = slot->route();
      if (!route) continue;
      if (route->number != route->copy) torn.fetch_add(1);
      if (route->number == lastRoute) return;
    }
  };
  std::thread first(read);
  std::thread second(read);
  for (int n = 0; n < lastRoute; ++n) {
    table.publish(client, std::make_shared<Route>(n));
    if (n % 7 == 0) table.clear(client);
  }
  table.publish(client, std::make_shared<Route>(lastRoute));
  first.join();
  second.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(table.leave(client)->number, lastRoute);
}

}  // namespace
}  // namespace tavrel
