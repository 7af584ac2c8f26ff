// The curtain and the display fade on the test's own Xvfb: RandR gamma goes black while the
// screen, as a capture reads it, keeps its colours; the tables come back exactly after a
// hide, after a fade, and after a run that was killed while dark.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

#include "base/manual_scheduler.h"
#include "host/displays/gamma_display_fade.h"
#include "host/displays/output_dimmer.h"
#include "host/displays/gamma_curtain_overlay.h"
#include "platform/display/linux/randr_output_gamma.h"
#include "tests/support/missing_part.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x11_painter.h"
#include "tests/support/xvfb_server.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tavrel {
namespace {

constexpr std::uint32_t kRed = 0xE03020;
constexpr std::uint32_t kGreen = 0x20C040;

class OutputDimmerX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb = new std::optional<testing::XvfbServer>(testing::XvfbServer::start()); }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }

  void SetUp() override {
    if (!*xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
    other = RandrOutputGamma::open(name());
    ASSERT_TRUE(other);
    ASSERT_EQ(other->outputs().size(), 1u);
    crtc = other->outputs()[0].crtc;
    // The table the person at the screen had chosen before the host ran.
    before = GammaRamp::black(other->outputs()[0].ramp.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      const double x = static_cast<double>(i) / static_cast<double>(before.size() - 1);
      before.red[i] = static_cast<std::uint16_t>(65535 * std::pow(x, 0.8));
      before.green[i] = static_cast<std::uint16_t>(64000 * std::pow(x, 0.9));
      before.blue[i] = static_cast<std::uint16_t>(52000 * x);
    }
    ASSERT_TRUE(other->setRamp(crtc, before));
    painter = testing::X11Painter::make(name());
    ASSERT_TRUE(painter);
    painter->fill(0, 0, 640, 800, kRed);
    painter->fill(640, 0, 640, 800, kGreen);
  }

  static const char* name() { return (*xvfb)->displayName().c_str(); }
  std::shared_ptr<OutputDimmer> makeDimmer() {
    return OutputDimmer::make({scheduler, RandrOutputGamma::open(name()), std::make_shared<GammaGuard>(guardFile, name())});
  }
  GammaRamp now() { return other->outputs()[0].ramp; }
  bool black() { return now() == GammaRamp::black(before.size()); }
  template <class F>
  void onMain(F&& body) {
    scheduler.post(std::forward<F>(body));
    scheduler.runUntilIdle();
  }
  // The colour at a point as a screen capture reads it: the frame buffer, not the glass.
  static std::uint32_t captured(int x, int y) {
    Display* display = XOpenDisplay(name());
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    const auto pixel = static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    XCloseDisplay(display);
    return pixel;
  }

  static std::optional<testing::XvfbServer>* xvfb;
  ManualScheduler scheduler;
  testing::TempDir dir;
  std::filesystem::path guardFile = dir / "state" / "display-gamma.json";
  std::unique_ptr<RandrOutputGamma> other;
  std::uint32_t crtc = 0;
  GammaRamp before;
  std::unique_ptr<testing::X11Painter> painter;
};

std::optional<testing::XvfbServer>* OutputDimmerX11Test::xvfb = nullptr;

TEST_F(OutputDimmerX11Test, TheCurtainBlacksTheGlassWhileTheCaptureKeepsTheDesktop) {
  auto dimmer = makeDimmer();
  auto curtain = GammaCurtainOverlay::make(scheduler, dimmer);
  onMain([&] { curtain->show(1, false, {}); });
  EXPECT_TRUE(curtain->isShowing());
  EXPECT_TRUE(black());
  EXPECT_EQ(captured(100, 100), kRed);
  EXPECT_EQ(captured(900, 700), kGreen);

  // Another program sets its own table while the curtain is up: dark again at the next look.
  GammaRamp theirs = before;
  std::reverse(theirs.red.begin(), theirs.red.end());
  ASSERT_TRUE(other->setRamp(crtc, theirs));
  scheduler.advance(OutputDimmer::kWatchInterval);
  EXPECT_TRUE(black());

  onMain([&] { curtain->hide(); });
  EXPECT_EQ(now(), before);
  EXPECT_FALSE(std::filesystem::exists(guardFile));
}

TEST_F(OutputDimmerX11Test, ARunKilledUnderTheCurtainIsRepairedByTheNextStart) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ManualScheduler main;
    auto dimmer = OutputDimmer::make(
        {main, RandrOutputGamma::open(name()), std::make_shared<GammaGuard>(guardFile, name())});
    bool held = false;
    main.post([&] { held = dimmer->hold(DimHolder::curtain, 0.0); });
    main.runUntilIdle();
    const char byte = held ? '1' : '0';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    for (;;) ::pause();  // killed here, dark
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(byte, '1');
  EXPECT_TRUE(black());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(black()) << "a killed run restores nothing itself";
  ASSERT_TRUE(std::filesystem::exists(guardFile));

  auto nextStart = makeDimmer();
  EXPECT_EQ(nextStart->repairLeftBehind(), 1);
  EXPECT_EQ(now(), before);
  EXPECT_FALSE(std::filesystem::exists(guardFile));
}

TEST_F(OutputDimmerX11Test, TheFadeGoesToBlackAndBack) {
  auto dimmer = makeDimmer();
  auto fade = GammaDisplayFade::make(scheduler, dimmer);
  onMain([&] { fade->fadeOut("fill the screen enter"); });
  scheduler.advance(GammaDisplayFade::kFadeSeconds / 2);
  const GammaRamp midway = now();
  EXPECT_FALSE(midway == before);
  EXPECT_FALSE(black());
  EXPECT_TRUE(midway.isDimmedFrom(before));
  scheduler.advance(GammaDisplayFade::kFadeSeconds);
  EXPECT_TRUE(black());
  EXPECT_EQ(captured(100, 100), kRed);
  onMain([&] { fade->fadeIn(); });
  scheduler.advance(GammaDisplayFade::kFadeSeconds + 0.05);
  EXPECT_EQ(now(), before);
}

}  // namespace
}  // namespace tavrel
