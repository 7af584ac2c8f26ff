// The host's own displays on a real X server that can grow (Xorg with the dummy driver):
// Fill the Screen, an added display moved, reshaped and removed, and the headless display
// when the only monitor is switched off. One server for the suite; each test leaves it as it
// found it.
#include <gtest/gtest.h>

#include <optional>

#include "base/manual_scheduler.h"
#include "host/displays/host_added_displays.h"
#include "host/displays/host_display_arrangement.h"
#include "host/displays/host_fit_screen_session.h"
#include "platform/display/linux/randr_display_registry.h"
#include "platform/display/linux/randr_virtual_displays.h"
#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/xorg_dummy_server.h"

namespace tavrel {
namespace {

using testing::XorgDummyServer;

class HostDisplaysX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = XorgDummyServer::start(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (!server_) TAVREL_MISSING_PART() << "Xorg with the dummy driver is not installed";
    registry = RandrDisplayRegistry::open(server_->displayName().c_str());
    backend = RandrVirtualDisplays::open(server_->displayName().c_str());
    ASSERT_TRUE(registry && backend);
    pool = HostVirtualDisplayPool::make(main, registry, backend);
    own = registry->mainDisplayID();
    ownFrame = *registry->bounds(own);
  }
  void TearDown() override {
    if (!server_) return;
    EXPECT_TRUE(backend->ownDisplays().empty());
    EXPECT_EQ(registry->displays().size(), 1u);
  }

  template <class T>
  T run(Task<T> task) {
    std::optional<T> out;
    std::move(task).start(main, [&](T value) { out = std::move(value); });
    EXPECT_TRUE(testing::pumpUntil(main, [&] { return out.has_value(); }));
    return std::move(*out);
  }
  void run(Task<void> task) {
    bool done = false;
    std::move(task).start(main, [&] { done = true; });
    EXPECT_TRUE(testing::pumpUntil(main, [&] { return done; }));
  }
  template <class F>
  auto on(F f) {
    std::optional<decltype(f())> out;
    main.post([&] { out = f(); });
    testing::pumpUntil(main, [&] { return out.has_value(); });
    return *out;
  }

  static inline std::optional<XorgDummyServer> server_;
  ManualScheduler main;
  std::shared_ptr<RandrDisplayRegistry> registry;
  std::shared_ptr<RandrVirtualDisplays> backend;
  std::shared_ptr<HostVirtualDisplayPool> pool;
  DisplayID own = kNoDisplay;
  DisplayRect ownFrame;
};

HostClientID phone() { return HostClientID{Uuid::parse("00000000-0000-0000-0000-000000000001").value()}; }

TEST_F(HostDisplaysX11, FillTheScreenIsAMonitorOfThePhonesShapeBesideTheOwnOne) {
  auto fit = HostFitScreenSession::make(pool);
  const auto id = run(fit->enter("Test Phone", phone(), std::string("key"), own, 1179, 2556));
  ASSERT_TRUE(id.has_value()) << id.error();
  const auto d = registry->display(*id);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->name, "Tavrel Test Phone");
  EXPECT_EQ(d->frame, (DisplayRect{ownFrame.width, 0, 1180, 2556}));
  EXPECT_TRUE(d->active);
  // A new size within its room keeps the display.
  EXPECT_EQ(run(fit->enter("Test Phone", phone(), std::string("key"), own, 1000, 2000)), id);
  EXPECT_EQ(registry->bounds(*id), (DisplayRect{ownFrame.width, 0, 1000, 2000}));
  EXPECT_TRUE(on([&] { return fit->exit(phone(), "client turned it off", false); }));
  EXPECT_FALSE(registry->display(*id).has_value());
}

TEST_F(HostDisplaysX11, AnAddedDisplayIsPlacedReshapedAndRemoved) {
  auto added = HostAddedDisplays::make({pool, registry, nullptr, std::make_shared<HostDisplayArrangement>(pool), {}});
  const auto made = run(added->add("device-key", "Test Phone", std::nullopt, false,
                                   VirtualDisplayShape{Size{640, 480}, 640, 480}, Point{0, ownFrame.height}));
  ASSERT_TRUE(made.has_value());
  const auto id = *made->displayID;
  EXPECT_EQ(registry->display(id)->name, "Tavrel Display 1");
  EXPECT_EQ(registry->bounds(id), (DisplayRect{0, ownFrame.height, 640, 480}));
  run(added->request(made->key, VirtualDisplayShape{Size{800, 600}, 800, 600}));
  EXPECT_EQ(registry->bounds(id), (DisplayRect{0, ownFrame.height, 800, 600}));
  HostDisplayArrangement arrangement(pool);
  // Left of the own monitor: the arrangement is shifted to start at the origin.
  EXPECT_TRUE(on([&] { return arrangement.arrange({{id, Point{-800, 0}}}, "Arrange Displays — test"); }));
  EXPECT_EQ(registry->bounds(id), (DisplayRect{0, 0, 800, 600}));
  EXPECT_EQ(registry->bounds(own)->x, 800);
  EXPECT_TRUE(on([&] { return arrangement.arrange({{own, Point{0, 0}}, {id, Point{ownFrame.width, 0}}}, "back"); }));
  EXPECT_EQ(registry->bounds(own)->x, 0);
  on([&] {
    added->remove(made->key, "removed by its device", true);
    return true;
  });
  EXPECT_FALSE(registry->display(id).has_value());
}

TEST_F(HostDisplaysX11, TheHeadlessDisplayStandsInWhileTheOnlyMonitorIsOff) {
  auto headless = HostHeadlessDisplay::make(pool);
  EXPECT_FALSE(headless->isNeeded());
  ASSERT_EQ(server_->run({"xrandr", "--output", "DUMMY0", "--off"}).exitCode, 0);
  ASSERT_TRUE(testing::waitUntil([&] { return registry->displays().empty(); }));
  EXPECT_TRUE(headless->isNeeded());
  EXPECT_TRUE(run(headless->build()));
  const auto id = headless->virtualDisplayID();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(registry->mainDisplayID(), *id);
  EXPECT_EQ(registry->bounds(*id), (DisplayRect{0, 0, 1920, 1080}));
  on([&] {
    headless->remove("a display was connected (test)");
    return true;
  });
  ASSERT_EQ(server_->run({"xrandr", "--output", "DUMMY0", "--auto"}).exitCode, 0);
  ASSERT_TRUE(testing::waitUntil([&] { return registry->displays().size() == 1; }));
}

}  // namespace
}  // namespace tavrel
