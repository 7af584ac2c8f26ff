#include "platform/video/linux/qp_rate_controller.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrel {
namespace {

// A first guess of bits per pixel at quantiser 32 for screen pictures.
constexpr double kStartBitsPerPixel = 0.06;
constexpr int kStartQp = 32;
// A key frame may take this many frames' worth of budget (the limit permitting).
constexpr double kKeyFrameBudget = 4.0;
// Over- or under-spending is paid back over this many seconds, and at most this many
// seconds' worth is remembered.
constexpr double kPaybackSeconds = 1.0;
constexpr double kMaxBalanceSeconds = 0.5;
// Frames further apart than this (an idle screen) do not earn more budget.
constexpr double kMaxInterval = 0.5;
// Share of the window's free room one frame may plan to fill (frames come out a little
// larger or smaller than planned).
constexpr double kRoomShare = 0.9;
// Steps the quantiser of ordinary frames may move per frame, down and up.
constexpr int kMaxQpDrop = 3;
constexpr int kMaxQpRise = 8;
constexpr double kDefaultPeakFactor = 1.5;

}  // namespace

QpRateController::QpRateController(double pixels)
    : complexity_(std::max(pixels, 256.0) * kStartBitsPerPixel * stepSize(kStartQp)),
      keyComplexity_(complexity_ * 4),
      lastSeconds_(std::numeric_limits<double>::quiet_NaN()) {}

double QpRateController::stepSize(double qp) { return 0.85 * std::exp2((qp - 12.0) / 6.0); }

double QpRateController::qpForStep(double step) { return 12.0 + 6.0 * std::log2(step / 0.85); }

void QpRateController::setAverageBitsPerSecond(double bits) {
  if (bits <= 0 || bits == averageBits_) return;
  averageBits_ = bits;
  balanceBits_ = 0;  // debts at the old rate are not paid at the new one
  // The burst guard that stands in for a limit follows the new rate at once; a limit the
  // owner set keeps counting what was sent.
  if (!limitBytes_) {
    window_.clear();
    windowBits_ = 0;
  }
}

void QpRateController::setLimit(std::optional<double> bytes, double seconds) {
  if (bytes && (*bytes <= 0 || seconds <= 0)) return;
  limitBytes_ = bytes;
  if (bytes) limitSeconds_ = seconds;
}

void QpRateController::setExpectedFrameRate(double framesPerSecond) {
  if (framesPerSecond > 0) frameRate_ = framesPerSecond;
}

double QpRateController::limitBits() const {
  return limitBytes_ ? *limitBytes_ * 8.0 : averageBits_ * kDefaultPeakFactor;
}

double QpRateController::windowSeconds() const { return limitBytes_ ? limitSeconds_ : 1.0; }

void QpRateController::forgetBefore(double time) {
  while (!window_.empty() && window_.front().time <= time) {
    windowBits_ -= window_.front().bits;
    window_.pop_front();
  }
  if (window_.empty()) windowBits_ = 0;
}

int QpRateController::nextQp(bool keyFrame, double seconds) {
  double elapsed = 1.0 / frameRate_;
  if (std::isfinite(seconds) && std::isfinite(lastSeconds_)) elapsed = seconds > lastSeconds_ ? seconds - lastSeconds_ : 0;
  if (std::isfinite(seconds)) lastSeconds_ = seconds;
  clock_ += elapsed;
  forgetBefore(clock_ - windowSeconds());

  const double interval = std::min(elapsed > 0 ? elapsed : 1.0 / frameRate_, kMaxInterval);
  const double budget = averageBits_ * interval;
  const double limit = limitBits();
  balanceBits_ = std::clamp(balanceBits_, -averageBits_ * kMaxBalanceSeconds, averageBits_ * kMaxBalanceSeconds);
  double wanted = std::max(budget + balanceBits_ * interval / kPaybackSeconds, budget * 0.25);
  if (keyFrame) wanted = std::max(wanted, budget * kKeyFrameBudget);
  const double room = (limit - windowBits_) * kRoomShare;
  wanted = std::max(std::min(wanted, room), 1.0);

  const double complexity = keyFrame ? keyComplexity_ : complexity_;
  int qp = static_cast<int>(std::lround(qpForStep(complexity / wanted)));
  if (!keyFrame && sawFrame_) {
    // Steady quality between ordinary frames, unless the window is nearly full.
    const bool pressed = wanted < budget * 0.5;
    qp = std::clamp(qp, lastQp_ - kMaxQpDrop, pressed ? kMaxQp : lastQp_ + kMaxQpRise);
  }
  qp = std::clamp(qp, kMinQp, kMaxQp);

  pendingKey_ = keyFrame;
  pendingRateQp_ = qp;
  pendingQp_ = std::max({qp, speedFloor_, keyFrame ? kMinQp : kMinOrdinaryQp});
  // Spending held down by the limit is no saving to make up for later.
  pendingBudget_ = std::min(budget, std::max(room, 0.0));
  return pendingQp_;
}

void QpRateController::followSpeed(double encodeSeconds) {
  const double interval = 1.0 / frameRate_;
  if (encodeSeconds > interval) {
    speedFloor_ = std::min(std::max(speedFloor_, pendingQp_) + kSpeedFloorRise, kMaxSpeedFloor);
    quickFrames_ = 0;
  } else if (encodeSeconds < interval / 2) {
    if (++quickFrames_ < kQuickFramesToLower) return;
    quickFrames_ = 0;
    if (speedFloor_ > kMinQp) --speedFloor_;
    // A floor the rate's own choice has come up to holds nothing up any more.
    if (speedFloor_ <= pendingRateQp_) speedFloor_ = kMinQp;
  } else {
    quickFrames_ = 0;
  }
}

void QpRateController::frameEncoded(std::size_t bytes, std::optional<double> encodeSeconds) {
  if (encodeSeconds && !pendingKey_) followSpeed(*encodeSeconds);
  const double bits = std::max(static_cast<double>(bytes) * 8.0, 8.0);
  const double observed = bits * stepSize(pendingQp_);
  if (pendingKey_) {
    keyComplexity_ = sawKeyFrame_ ? 0.5 * keyComplexity_ + 0.5 * observed : observed;
    sawKeyFrame_ = true;
    // A key frame shows how hard the picture is for ordinary frames too until one comes.
    if (!sawFrame_) complexity_ = observed / 4;
  } else {
    complexity_ = sawFrame_ ? 0.5 * complexity_ + 0.5 * observed : observed;
    sawFrame_ = true;
    lastQp_ = pendingQp_;
  }
  window_.push_back({clock_, bits});
  windowBits_ += bits;
  // What a frame held coarse (for speed, or at the finest ordinary quantiser) leaves unspent is no
  // saving to spend later either.
  const bool floored = pendingQp_ > pendingRateQp_;
  balanceBits_ += floored ? std::min(pendingBudget_ - bits, 0.0) : pendingBudget_ - bits;
}

}  // namespace tavrel
