// A client's taps sent through its pipeline, injected by the X11 input backend, land in a
// window on the test's own X server where the viewport maths puts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "base/manual_scheduler.h"
#include "base/uuid.h"
#include "core/media/viewport_math.h"
#include "core/protocol/tavrel_message.h"
#include "host/capture/host_client_pipeline.h"
#include "host/input/input_injection_service.h"
#include "platform/display/sim/sim_display_registry.h"
#include "platform/input/input_backends.h"
#include "platform/video/sim/sim_encoder_backend.h"
#include "tests/support/x11_test_window.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using Kind = testing::X11TestWindow::Kind;
using Events = std::vector<testing::X11TestWindow::Event>;

// The X screen (1280 x 800) seen as two displays side by side; the client watches the right one.
TEST(HostClientPipelineInputX11Test, TapsLandWhereTheViewportMapsThem) {
  auto xvfb = testing::XvfbServer::start();
  if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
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

  SimEncoderBackend::Options options;
  options.delivery = SimDelivery::manual;
  options.clock = &scheduler;
  auto encoder = H265Encoder::make(std::make_shared<SimEncoderBackend>(options), scheduler, scheduler);
  std::vector<Point> clicks;
  HostClientPipeline::Callbacks callbacks;
  // Built field by field: g++ 12 at -O1 warns falsely about withBounds' optional strings.
  DisplayInfo right;
  right.displayID = 2;
  right.boundsX = 640;
  right.boundsWidth = 640;
  right.boundsHeight = 800;
  callbacks.getDisplayInfo = [right] { return std::optional(right); };
  callbacks.onPointerClickGlobal = [&clicks](Point point) { clicks.push_back(point); };
  callbacks.input = input;
  auto pipeline = HostClientPipeline::make(HostClientID{Uuid::random()}, std::nullopt, RateControlProfile::lan,
                                           encoder, scheduler, scheduler, std::move(callbacks));

  ClientCapabilities caps;
  caps.pointsWidth = 390;
  caps.pointsHeight = 844;
  pipeline->handle(msg::ClientCaps{caps});
  ASSERT_GT(pipeline->visibleSizePoints.width, 0);

  // Taps on the phone's screen, in its points: a corner, the centre and somewhere between.
  const Size phone{caps.pointsWidth, caps.pointsHeight};
  for (const Point tap : {Point{20, 30}, Point{195, 422}, Point{300, 700}}) {
    SCOPED_TRACE(std::to_string(tap.x) + "," + std::to_string(tap.y));
    const Point onDisplay = ViewportMath::macPoint(tap, phone, pipeline->captureOrigin, pipeline->localOffset,
                                                   pipeline->visibleSizePoints);
    pipeline->handleInput(msg::PointerEvent{PointerPhase::click, onDisplay.x, onDisplay.y, 0});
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
  pipeline->stop();
  scheduler.advance(1);
  pipeline.reset();
  input.reset();
}

}  // namespace
}  // namespace tavrel
