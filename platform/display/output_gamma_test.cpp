// Scan-out tables: the levels a dimmer leaves, the guard that outlives a crash, and RandR's
// tables on the test's own Xvfb.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "platform/display/gamma_guard.h"
#include "platform/display/linux/randr_output_gamma.h"
#include "platform/display/sim/sim_output_gamma.h"
#include "tests/support/missing_part.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

GammaRamp curve(std::size_t size, double power) {
  GammaRamp ramp = GammaRamp::black(size);
  for (std::size_t i = 0; i < size; ++i) {
    const double x = static_cast<double>(i) / static_cast<double>(size - 1);
    ramp.red[i] = static_cast<std::uint16_t>(65535 * std::pow(x, power));
    ramp.green[i] = static_cast<std::uint16_t>(60000 * std::pow(x, power));
    ramp.blue[i] = static_cast<std::uint16_t>(50000 * x);
  }
  return ramp;
}

TEST(GammaRampTest, KnowsWhatADimmerLeavesBehind) {
  const GammaRamp original = curve(256, 0.8);
  EXPECT_TRUE(GammaRamp::black(256).isDimmedFrom(original));
  EXPECT_TRUE(GammaRamp::scaled(original, 0.37).isDimmedFrom(original));
  EXPECT_TRUE(original.isDimmedFrom(original));
  // Another program's table (another curve, a brighter one, another size) is not ours.
  EXPECT_FALSE(curve(256, 1.4).isDimmedFrom(original));
  EXPECT_FALSE(SimOutputGamma::linearRamp(256).isDimmedFrom(GammaRamp::scaled(original, 0.5)));
  EXPECT_FALSE(GammaRamp::black(128).isDimmedFrom(original));
  EXPECT_EQ(GammaRamp::scaled(original, 1.0), original);
  EXPECT_EQ(GammaRamp::scaled(original, 0.0), GammaRamp::black(256));
}

class GammaGuardTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path file = dir / "state" / "display-gamma.json";
  std::vector<GammaOutput> saved{{62, 70, curve(256, 0.8)}, {63, 71, curve(1024, 1.2)}};
};

TEST_F(GammaGuardTest, ASecondStartTakesOverOnlyWhatAnEndedWriterLeft) {
  auto writer = std::make_unique<GammaGuard>(file, ":7");
  ASSERT_TRUE(writer->record(saved));
  // While the writer lives its tables are in use, not left behind.
  GammaGuard whileRunning(file, ":7");
  EXPECT_FALSE(whileRunning.leftBehind().has_value());
  writer.reset();  // the process ends without restoring: the lock goes, the file stays

  GammaGuard otherScreen(file, ":8");
  EXPECT_FALSE(otherScreen.leftBehind().has_value());
  GammaGuard next(file, ":7");
  const auto left = next.leftBehind();
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, saved);
  next.clear();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(GammaGuard(file, ":7").leftBehind().has_value());
}

TEST_F(GammaGuardTest, AGarbledFileRestoresNothing) {
  std::filesystem::create_directories(file.parent_path());
  for (const char* text : {"", "{", R"({"screen":":7","outputs":[{"crtc":1,"red":[1,2],"green":[1],"blue":[1,2]}]})",
                           R"({"screen":":7","outputs":[{"crtc":1,"red":[70000],"green":[1],"blue":[1]}]})"}) {
    std::ofstream(file) << text;
    GammaGuard guard(file, ":7");
    EXPECT_FALSE(guard.leftBehind().has_value()) << text;
  }
}

TEST(RandrOutputGammaTest, ReadsAndWritesTheTablesOfTheLitCrtc) {
  auto xvfb = testing::XvfbServer::start();
  if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
  auto gamma = RandrOutputGamma::open(xvfb->displayName().c_str());
  ASSERT_TRUE(gamma);
  auto outputs = gamma->outputs();
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_GT(outputs[0].ramp.size(), 1u);
  EXPECT_NE(outputs[0].display, kNoDisplay);
  const GammaRamp wanted = curve(outputs[0].ramp.size(), 0.8);
  ASSERT_TRUE(gamma->setRamp(outputs[0].crtc, wanted));
  EXPECT_EQ(gamma->outputs()[0].ramp, wanted);
  EXPECT_FALSE(gamma->setRamp(outputs[0].crtc, curve(outputs[0].ramp.size() + 1, 1.0)));
  EXPECT_FALSE(gamma->setRamp(0x7ffffff, wanted));
}

}  // namespace
}  // namespace tavrel
