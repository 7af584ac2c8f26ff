// The capture manager over a private X server: RandR monitors as the displays, the X11 capture
// backend behind the real capture surfaces.

#include <gtest/gtest.h>

#include "host/session/session_capture_manager_fixture.h"
#include "platform/capture/linux/x11_screen_capture.h"
#include "platform/display/linux/randr_display_registry.h"
#include "tests/support/log_capture.h"
#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using testing::pumpUntil;
using testing::XvfbServer;

std::optional<DisplayID> idNamed(const DisplayRegistry& registry, const std::string& name) {
  for (const auto& d : registry.displays()) {
    if (d.name == name) return d.id;
  }
  return std::nullopt;
}

TEST(SessionCaptureX11, UnpluggingAMonitorMovesItsViewerAndPluggingItBackReturnsIt) {
  auto server = XvfbServer::start({.width = 2560, .height = 800});
  if (!server) TAVREL_MISSING_PART() << "Xvfb is not installed";
  auto xrandr = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xrandr");
    const auto result = server->run(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.summary();
  };
  xrandr({"--setmonitor", "left", "1280/340x800/210+0+0", "none"});
  xrandr({"--setmonitor", "right", "1280/340x800/210+1280+0", "none"});

  ManualScheduler scheduler;
  testing::ScopedTavrelHome home;
  auto registry = RandrDisplayRegistry::open(server->displayName().c_str());
  ASSERT_TRUE(registry);
  auto capture = X11ScreenCapture::open(*registry, server->displayName().c_str());
  ASSERT_TRUE(capture);
  UserDefaults defaults;
  testing::CaptureNeighbours neighbours(scheduler, *registry, *capture);
  auto service = testing::makeCaptureSession(scheduler, *registry, defaults, neighbours);
  auto& manager = *neighbours.manager;
  // Display changes reach the manager as the session's screen-parameter notice would.
  int changes = 0;
  auto subscription = registry->onChange(scheduler, [&] {
    ++changes;
    manager.handleDisplayParametersChanged();
  });

  const auto right = idNamed(*registry, "right");
  ASSERT_TRUE(right.has_value());
  const DisplayID pinned = registry->mainDisplayID();
  ASSERT_NE(pinned, *right);
  scheduler.post([&] { testing::hostOn(*service, manager, *registry, pinned); });
  scheduler.runUntilIdle();
  auto staying = testing::addClient(scheduler, *service, neighbours, "phone-a", true);
  auto moving = testing::addClient(scheduler, *service, neighbours, "phone-b", true);

  auto servedByPinned = [&](HostClientID id) {
    bool pinnedServes = false;
    scheduler.post([&] { pinnedServes = service->capture(id) == service->pinnedCapture; });
    scheduler.runUntilIdle();
    return pinnedServes;
  };
  auto chosenDisplay = [&](HostClientID id) -> std::optional<std::uint32_t> {
    const ClientSession* const session = service->findClientSession(id);
    return session ? session->chosenDisplay() : std::nullopt;
  };

  bool moved = false;
  scheduler.post([&] { moved = manager.handleSelectDisplay(*right, moving->id); });
  scheduler.runUntilIdle();
  ASSERT_TRUE(moved);
  auto side = manager.sideCaptures().at(*right);
  ASSERT_TRUE(pumpUntil(scheduler, [&] { return side->surface->startState().streaming; }))
      << "the display's capture streams";
  EXPECT_EQ(side->surface->streamedDisplayID(), right);

  testing::LogCapture log;
  const int before = changes;
  xrandr({"--delmonitor", "right"});
  ASSERT_TRUE(
      pumpUntil(scheduler, [&] { return changes > before && !manager.clientSideCaptures().contains(moving->id); }));
  EXPECT_TRUE(servedByPinned(moving->id));
  EXPECT_EQ(chosenDisplay(moving->id), right);
  EXPECT_FALSE(manager.sideCaptures().contains(*right));
  EXPECT_EQ(log.count("its display " + std::to_string(*right) + " went away — now on the shared capture"), 1u);

  xrandr({"--setmonitor", "right", "1280/340x800/210+1280+0", "none"});
  ASSERT_TRUE(pumpUntil(scheduler, [&] { return manager.clientSideCaptures().contains(moving->id); }));
  EXPECT_EQ(manager.clientSideCaptures().at(moving->id)->fixedDisplayID, right);
  EXPECT_EQ(chosenDisplay(moving->id), std::nullopt);
  auto back = manager.sideCaptures().at(*right);
  EXPECT_TRUE(pumpUntil(scheduler, [&] { return back->surface->startState().streaming; }));
  EXPECT_TRUE(servedByPinned(staying->id));

  subscription.reset();
  scheduler.post([&] {
    for (const auto& [id, c] : manager.sideCaptures()) c->surface->stop();
    service->surface->stop();
    service.reset();
  });
  // The streams' workers hold X connections of their own: they end before the server does.
  EXPECT_TRUE(pumpUntil(scheduler, [&] {
    for (const auto& surface : neighbours.surfaces) {
      if (surface->surface().capture().stopsInFlightCount() != 0) return false;
    }
    return true;
  }));
}

}  // namespace
}  // namespace tavrel
