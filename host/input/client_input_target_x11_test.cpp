// A client's taps sent through its input target, injected by the X11 input backend, land in a
// window on the test's own X server where the viewport maths puts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "base/manual_scheduler.h"
#include "base/uuid.h"
#include "core/media/viewport_math.h"
#include "core/protocol/tavrel_message.h"
#include "host/input/client_input_target.h"
#include "host/input/input_injection_service.h"
#include "platform/display/sim/sim_display_registry.h"
#include "platform/input/input_backends.h"
#include "tests/support/missing_part.h"
#include "tests/support/x11_test_window.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using Kind = testing::X11TestWindow::Kind;
using Events = std::vector<testing::X11TestWindow::Event>;

// The X screen (1280 x 800) seen as two displays side by side; the client watches the right one.
TEST(ClientInputTargetX11Test, TapsLandWhereTheViewportMapsThem) {
  auto xvfb = testing::XvfbServer::start();
  if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
  auto window = testing::X11TestWindow::make(xvfb->displayName());
  ASSERT_TRUE(window);

  ManualScheduler scheduler;
  auto injectQueue = scheduler.makeQueue("quolm.tavrel.input.inject");
  auto pasteQueue = scheduler.makeQueue("quolm.tavrel.input.paste");
  auto displays = std::make_shared<SimDisplayRegistry>(
      std::vector<DisplayRecord>{SimDisplayRegistry::makeRecord(1, "Left", {0, 0, 640, 800}),
                                 SimDisplayRegistry::makeRecord(2, "Right", {640, 0, 640, 800})});
  auto backends = makeInputBackends(InputBackendKind::x11, scheduler, xvfb->displayName());
  ASSERT_TRUE(backends.poster->source().has_value());
  auto input = InputInjectionService::make({*injectQueue, *pasteQueue, scheduler, backends.poster,
                                            backends.settings, backends.layout, backends.pasteboard, displays, {}});

  std::vector<Point> clicks;
  ClientInputTarget::Callbacks callbacks;
  // Built field by field: g++ 12 at -O1 warns falsely about withBounds' optional strings.
  DisplayInfo right;
  right.displayID = 2;
  right.boundsX = 640;
  right.boundsWidth = 640;
  right.boundsHeight = 800;
  callbacks.getDisplayInfo = [right] { return std::optional(right); };
  callbacks.onPointerClickGlobal = [&clicks](Point point) { clicks.push_back(point); };
  auto target = ClientInputTarget::make(HostClientID{Uuid::random()}, std::nullopt, input, std::move(callbacks));

  // The peep-hole a 390 x 844 point phone sees, centred on the display, as its pipeline
  // places it.
  const Size phone{390, 844};
  const auto hole = ViewportMath::physicalPhonePeepHole(phone.width, phone.height, {{0, 0}, {640, 800}}, 0, 0);
  ASSERT_GT(hole.visible.width, 0);
  const Point localOffset{std::max(0.0, (hole.capture.width - hole.visible.width) / 2),
                          std::max(0.0, (hole.capture.height - hole.visible.height) / 2)};
  const Point captureOrigin{320 - hole.visible.width / 2 - localOffset.x, 400 - hole.visible.height / 2 - localOffset.y};

  // Taps on the phone's screen, in its points: a corner, the centre and somewhere between.
  for (const Point tap : {Point{20, 30}, Point{195, 422}, Point{300, 700}}) {
    SCOPED_TRACE(std::to_string(tap.x) + "," + std::to_string(tap.y));
    const Point onDisplay = ViewportMath::macPoint(tap, phone, captureOrigin, localOffset, hole.visible);
    target->handleInput(msg::PointerEvent{PointerPhase::click, onDisplay.x, onDisplay.y, 0});
    scheduler.advance(1);
    const int wantX = static_cast<int>(std::lround(640 + onDisplay.x));
    const int wantY = static_cast<int>(std::lround(onDisplay.y));
    const auto events = window->waitFor([&](const Events& e) {
      return std::any_of(e.begin(), e.end(), [&](const auto& m) {
        return m.kind == Kind::buttonRelease && std::abs(m.rootX - wantX) <= 1 && std::abs(m.rootY - wantY) <= 1;
      });
    });
    auto press = std::find_if(events.rbegin(), events.rend(), [](const auto& e) { return e.kind == Kind::buttonPress; });
    ASSERT_NE(press, events.rend());
    EXPECT_NEAR(press->rootX, wantX, 1);
    EXPECT_NEAR(press->rootY, wantY, 1);
    ASSERT_FALSE(clicks.empty());
    EXPECT_NEAR(clicks.back().x, 640 + onDisplay.x, 1e-9);
    EXPECT_NEAR(clicks.back().y, onDisplay.y, 1e-9);
    scheduler.advance(1);  // past the double-click interval, so each tap is a single click
  }
  target->stop();
  scheduler.advance(1);
  target.reset();
  input.reset();
}

}  // namespace
}  // namespace tavrel
