#include "platform/video/linux/qp_rate_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <vector>

namespace tavrel {
namespace {

// A stand-in encoder: bits = complexity / step^exponent, with the complexity of the
// picture changing as a scene does.
struct ModelEncoder {
  double complexity;
  double exponent;
  std::size_t bytes(int qp) const {
    return static_cast<std::size_t>(complexity / std::pow(QpRateController::stepSize(qp), exponent) / 8.0);
  }
};

struct Trace {
  std::vector<double> times;
  std::vector<double> bits;
  std::vector<int> qps;
};

Trace run(QpRateController& controller, ModelEncoder encoder, double seconds, double frameRate, int keyEvery = 0,
        double startTime = 0) {
  Trace out;
  const int frames = static_cast<int>(seconds * frameRate);
  for (int i = 0; i < frames; ++i) {
    const double t = startTime + i / frameRate;
    const bool key = keyEvery > 0 && i % keyEvery == 0;
    const int qp = controller.nextQp(key, t);
    const std::size_t bytes = encoder.bytes(qp) * (key ? 4 : 1);
    controller.frameEncoded(bytes);
    out.times.push_back(t);
    out.bits.push_back(static_cast<double>(bytes) * 8.0);
    out.qps.push_back(qp);
  }
  return out;
}

double bitsPerSecond(const Trace& r, double from, double to) {
  double total = 0;
  for (std::size_t i = 0; i < r.times.size(); ++i) {
    if (r.times[i] >= from && r.times[i] < to) total += r.bits[i];
  }
  return total / (to - from);
}

double worstWindow(const Trace& r, double window) {
  double worst = 0;
  for (std::size_t end = 0; end < r.times.size(); ++end) {
    double total = 0;
    for (std::size_t i = 0; i <= end; ++i) {
      if (r.times[i] > r.times[end] - window) total += r.bits[i];
    }
    worst = std::max(worst, total);
  }
  return worst;
}

TEST(QpRateControllerTest, SettlesOnTheAverageWhateverThePictureCosts) {
  struct Case {
    double bitsPerSecond;
    double complexity;
    double exponent;
    double frameRate;
  };
  // Complexities the quantiser range can bring to each budget.
  for (const Case& c : std::vector<Case>{{300'000, 2e5, 1.0, 30},
                                         {2'000'000, 5e5, 1.0, 60},
                                         {2'000'000, 5e5, 0.8, 60},
                                         {8'000'000, 5e6, 1.2, 60},
                                         {8'000'000, 2e7, 1.0, 15}}) {
    SCOPED_TRACE(testing::Message() << c.bitsPerSecond << " bit/s, complexity " << c.complexity << "^" << c.exponent
                                    << " at " << c.frameRate << " fps");
    QpRateController controller(1280.0 * 720.0);
    controller.setAverageBitsPerSecond(c.bitsPerSecond);
    controller.setExpectedFrameRate(c.frameRate);
    const Trace r = run(controller, {c.complexity, c.exponent}, 6.0, c.frameRate, 120);
    EXPECT_NEAR(bitsPerSecond(r, 2.0, 6.0), c.bitsPerSecond, c.bitsPerSecond * 0.15);
    for (int qp : r.qps) {
      EXPECT_GE(qp, QpRateController::kMinQp);
      EXPECT_LE(qp, QpRateController::kMaxQp);
    }
  }
}

TEST(QpRateControllerTest, AChangedAverageTakesHoldWithinASecond) {
  QpRateController controller(640.0 * 360.0);
  controller.setAverageBitsPerSecond(4'000'000);
  const ModelEncoder encoder{2e5, 1.0};
  run(controller, encoder, 3.0, 60);
  controller.setAverageBitsPerSecond(400'000);
  const Trace after = run(controller, encoder, 3.0, 60, 0, 3.0);
  EXPECT_NEAR(bitsPerSecond(after, 4.0, 6.0), 400'000, 60'000);
}

TEST(QpRateControllerTest, NoWindowHoldsMoreThanTheLimit) {
  // A picture that turns four times as costly, with key frames, under a tight limit.
  QpRateController controller(1280.0 * 720.0);
  controller.setAverageBitsPerSecond(1'000'000);
  controller.setLimit(1'000'000 * 1.5 / 8, 1.0);
  Trace r = run(controller, {2e5, 1.0}, 3.0, 60, 60);
  Trace harder = run(controller, {8e5, 1.0}, 3.0, 60, 60, 3.0);
  r.times.insert(r.times.end(), harder.times.begin(), harder.times.end());
  r.bits.insert(r.bits.end(), harder.bits.begin(), harder.bits.end());
  EXPECT_LE(worstWindow(r, 1.0), 1'500'000 * 1.05);
  EXPECT_LE(controller.windowBits(), 1'500'000 * 1.05);
}

TEST(QpRateControllerTest, AnIdleScreenEarnsNoBurst) {
  QpRateController controller(1280.0 * 720.0);
  controller.setAverageBitsPerSecond(2'000'000);
  const ModelEncoder encoder{3e5, 1.0};
  run(controller, encoder, 2.0, 60);
  // Ten seconds without a frame, then frames again: the first one is budgeted like a
  // frame after a short pause, not like ten seconds' worth of bits.
  const int qp = controller.nextQp(false, 12.0);
  controller.frameEncoded(encoder.bytes(qp));
  EXPECT_LE(encoder.bytes(qp) * 8.0, 2'000'000 * 1.5);
}

}  // namespace
}  // namespace tavrel
