#include "platform/video/linux/qp_rate_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <optional>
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

// How long a machine takes to encode a frame: `intervals` frame intervals at quantiser
// `atQp`, halving every six steps coarser (the step size doubles, so does the work saved).
struct ModelMachine {
  double intervals;
  int atQp;
  double seconds(int qp, double frameRate) const { return intervals / frameRate * std::exp2(-(qp - atQp) / 6.0); }
};

// `seconds` at `frameRate` of frames costing as `encoder` says and taking as long as `machine`
// says (key frames `keySlowdown` times longer); the rate's times when `machine` is none.
Trace runTimed(QpRateController& controller, ModelEncoder encoder, std::optional<ModelMachine> machine, double seconds,
               double frameRate, double startTime, int keyEvery = 0, double keySlowdown = 1,
               std::vector<double>* encodeSeconds = nullptr) {
  Trace out;
  const int frames = static_cast<int>(seconds * frameRate);
  for (int i = 0; i < frames; ++i) {
    const double t = startTime + i / frameRate;
    const bool key = keyEvery > 0 && i % keyEvery == 0;
    const int qp = controller.nextQp(key, t);
    const std::size_t bytes = encoder.bytes(qp) * (key ? 4 : 1);
    std::optional<double> took;
    if (machine) took = machine->seconds(qp, frameRate) * (key ? keySlowdown : 1);
    controller.frameEncoded(bytes, took);
    if (encodeSeconds && took) encodeSeconds->push_back(*took);
    out.times.push_back(t);
    out.bits.push_back(static_cast<double>(bytes) * 8.0);
    out.qps.push_back(qp);
  }
  return out;
}

Trace run(QpRateController& controller, ModelEncoder encoder, double seconds, double frameRate, int keyEvery = 0,
        double startTime = 0) {
  return runTimed(controller, encoder, std::nullopt, seconds, frameRate, startTime, keyEvery);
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
    SCOPED_TRACE(::testing::Message() << c.bitsPerSecond << " bit/s, complexity " << c.complexity << "^" << c.exponent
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


TEST(QpRateControllerTest, ASlowMachineKeepsItsFrameRateAtALowerQualityAndGetsItBackWhenQuick) {
  constexpr double kFrameRate = 60;
  const ModelEncoder encoder{1.5e5, 1.0};
  QpRateController controller(1280.0 * 720.0);
  controller.setAverageBitsPerSecond(2'000'000);
  controller.setExpectedFrameRate(kFrameRate);
  // A quick machine: the rate alone decides.
  const Trace quick = runTimed(controller, encoder, ModelMachine{0.2, 30}, 3.0, kFrameRate, 0);
  const int rateQp = quick.qps.back();
  ASSERT_LT(rateQp, QpRateController::kMaxSpeedFloor - 6) << "the picture must leave the floor room to rise";
  EXPECT_EQ(controller.speedFloor(), QpRateController::kMinQp);

  // The machine turns slow: at the rate's quantiser a frame takes 1.6 intervals. Within a few
  // frames the quantiser has risen until frames fit in the interval, and stays there.
  std::vector<double> took;
  const Trace slow = runTimed(controller, encoder, ModelMachine{1.6, rateQp}, 4.0, kFrameRate, 3.0, 0, 1, &took);
  for (std::size_t i = 5; i < took.size(); ++i) {
    EXPECT_LE(took[i], 1.0 / kFrameRate) << "frame " << i << " at qp " << slow.qps[i];
  }
  for (std::size_t i = 5; i < slow.qps.size(); ++i) {
    EXPECT_GE(slow.qps[i], rateQp + 5) << "frame " << i;
    EXPECT_LE(slow.qps[i], QpRateController::kMaxSpeedFloor) << "frame " << i;
  }
  EXPECT_GT(controller.speedFloor(), rateQp);
  // A coarser picture spends less than the rate allows; that is no credit spent later.
  EXPECT_LT(bitsPerSecond(slow, 4.0, 7.0), 2'000'000 * 0.9);

  // Quick again (a third of an interval at the rate's quantiser): the floor steps down, one
  // step per fifteen frames, and the rate's quality comes back.
  const Trace back = runTimed(controller, encoder, ModelMachine{0.3, rateQp}, 5.0, kFrameRate, 7.0);
  EXPECT_EQ(controller.speedFloor(), QpRateController::kMinQp);
  EXPECT_NEAR(back.qps.back(), rateQp, 1);
  EXPECT_NEAR(bitsPerSecond(back, 10.0, 12.0), 2'000'000, 2'000'000 * 0.15);
  // Stepping down is gradual: no frame after the first half second is more than a step
  // finer than the one before it.
  for (std::size_t i = 31; i < back.qps.size(); ++i) EXPECT_GE(back.qps[i], back.qps[i - 1] - 1) << "frame " << i;
}

TEST(QpRateControllerTest, KeyFramesAndQuantisersAboveTheFloorLeaveTheChoiceAsTheRateMadeIt) {
  struct Case {
    const char* name;
    double bitsPerSecond;
    ModelMachine machine;
    int keyEvery;
    double keySlowdown;
  };
  // Key frames take five intervals on a machine quick with ordinary frames; a starved stream
  // whose quantiser is coarser than the floor can go is slow on every frame.
  for (const Case& c : {Case{"slow key frames", 2'000'000, {0.2, 30}, 20, 15},
                        Case{"a starved stream", 60'000, {3.0, 51}, 0, 1}}) {
    SCOPED_TRACE(c.name);
    const ModelEncoder encoder{1.5e5, 1.0};
    QpRateController timed(1280.0 * 720.0);
    QpRateController untimed(1280.0 * 720.0);
    for (QpRateController* controller : {&timed, &untimed}) {
      controller->setAverageBitsPerSecond(c.bitsPerSecond);
      controller->setExpectedFrameRate(60);
    }
    const Trace a = runTimed(timed, encoder, c.machine, 4.0, 60, 0, c.keyEvery, c.keySlowdown);
    const Trace b = runTimed(untimed, encoder, std::nullopt, 4.0, 60, 0, c.keyEvery, c.keySlowdown);
    EXPECT_EQ(a.qps, b.qps);
    if (c.keyEvery > 0) {
      EXPECT_EQ(timed.speedFloor(), QpRateController::kMinQp);
    }
  }

  // A floor that slow ordinary frames raised is kept through quick key frames too.
  QpRateController controller(1280.0 * 720.0);
  const ModelEncoder encoder{1.5e5, 1.0};
  runTimed(controller, encoder, ModelMachine{0.2, 30}, 2.0, 60, 0);
  runTimed(controller, encoder, ModelMachine{2.0, 30}, 0.05, 60, 2.0);
  const int floor = controller.speedFloor();
  ASSERT_GT(floor, QpRateController::kMinQp);
  for (int i = 0; i < 3 * QpRateController::kQuickFramesToLower; ++i) {
    controller.nextQp(true, 2.1 + i / 60.0);
    controller.frameEncoded(encoder.bytes(40) * 4, 0.001);
  }
  EXPECT_EQ(controller.speedFloor(), floor);
}

// Small changes cost far less than the budget: ordinary frames stop at kMinOrdinaryQp while
// key frames still go as fine as kMinQp, and the budget left unspent is not saved up: once the
// picture gets dear, its frames are as coarse as those of a stream that never saw the cheap ones.
TEST(QpRateControllerTest, SmallChangesStopAtTheFinestOrdinaryQuantiserAndSaveNothingForLater) {
  QpRateController controller(1920.0 * 1080.0);
  QpRateController fresh(1920.0 * 1080.0);
  for (QpRateController* c : {&controller, &fresh}) c->setAverageBitsPerSecond(8'000'000);
  const Trace small = run(controller, {2e4, 1.0}, 3.0, 60, 60);
  for (std::size_t i = 0; i < small.qps.size(); ++i) {
    if (i % 60 == 0) {
      // The first is planned on a guess of the picture's cost.
      if (i > 0) {
        EXPECT_EQ(small.qps[i], QpRateController::kMinQp) << "key frame " << i;
      }
    } else {
      EXPECT_GE(small.qps[i], QpRateController::kMinOrdinaryQp) << "frame " << i;
    }
  }
  EXPECT_EQ(small.qps.back(), QpRateController::kMinOrdinaryQp);
  EXPECT_LT(bitsPerSecond(small, 1.0, 3.0), 8'000'000 * 0.2);

  // Two seconds into a dear scene the two streams spend alike, at the average.
  const ModelEncoder dear{4e6, 1.0};
  run(fresh, {2e4, 1.0}, 0.1, 60, 0, 0);
  const Trace after = run(controller, dear, 3.0, 60, 0, 3.0);
  const Trace alone = run(fresh, dear, 3.0, 60, 0, 0.1);
  EXPECT_NEAR(bitsPerSecond(after, 5.0, 6.0), 8'000'000, 8'000'000 * 0.1);
  EXPECT_NEAR(bitsPerSecond(after, 3.0, 4.0), bitsPerSecond(alone, 0.1, 1.1), 8'000'000 * 0.05)
      << "no burst paid for by the cheap frames";
}

}  // namespace
}  // namespace tavrel
