#pragma once

#include <cstddef>
#include <deque>
#include <optional>

namespace tavrel {

// Chooses the quantiser of each frame so that a real-time stream keeps to an average
// bitrate and never puts more than a set number of bytes into any window of time.
//
// The encoder library's own rate control cannot be changed while it runs, so the encoder
// runs at a fixed quantiser per frame and this decides it. The model is the usual one:
// a frame's bits are about its complexity divided by the quantiser's step size, with the
// complexity learnt from the frames just encoded (key frames apart from the others). Each
// frame's budget is the average rate times the time since the previous frame, corrected
// by what the stream has over- or under-spent lately, and cut to the room the limit leaves
// in the window that ends with this frame.
//
// A machine too slow to encode at the frame rate is given coarser frames, which encode
// faster: each ordinary frame whose encode outlasts the frame interval puts a floor two steps
// above its quantiser (at most kMaxSpeedFloor), and every kQuickFramesToLower ordinary frames
// in a row that take under half the interval take the floor one step down again. Key frames
// are slow on any machine and leave the floor as it is. The floor only ever raises the
// quantiser that the rate would choose.
//
// Ordinary frames are never finer than kMinOrdinaryQp, whatever budget is left: a small change
// (a cursor, a moving box) would otherwise take the quantiser down to kMinQp, where the encoder
// is slowest (the unchanged rest of the picture is coded again at each finer step) for detail
// a screen's viewer cannot see. What such a frame leaves unspent is not saved up for later.
// Key frames may still go down to kMinQp. Deterministic; not thread-safe.
class QpRateController {
 public:
  static constexpr int kMinQp = 10;
  static constexpr int kMinOrdinaryQp = 18;
  static constexpr int kMaxQp = 51;
  // The coarsest a slow machine makes the picture: text stays readable.
  static constexpr int kMaxSpeedFloor = 38;
  static constexpr int kSpeedFloorRise = 2;
  static constexpr int kQuickFramesToLower = 15;

  // `pixels` of the encode size, for the first guess of a frame's complexity.
  explicit QpRateController(double pixels);

  void setAverageBitsPerSecond(double bits);
  // At most `bytes` in any `seconds`; none: 1.5 times the average over one second.
  void setLimit(std::optional<double> bytes, double seconds);
  // Spacing assumed when frames carry no usable time.
  void setExpectedFrameRate(double framesPerSecond);

  // The quantiser for the next frame, presented at `seconds` (NaN when unknown).
  int nextQp(bool keyFrame, double seconds);
  // What that frame cost, and how long the encoder took over it when the machine's speed is
  // to be followed (none: the floor stays as it is). Call once after every nextQp().
  void frameEncoded(std::size_t bytes, std::optional<double> encodeSeconds = std::nullopt);

  // The floor the machine's speed puts under the quantiser; kMinQp when there is none.
  int speedFloor() const { return speedFloor_; }

  // Bits spent in the limit's window that ends at the last frame.
  double windowBits() const { return windowBits_; }

  static double stepSize(double qp);
  static double qpForStep(double step);

 private:
  double limitBits() const;
  double windowSeconds() const;
  void forgetBefore(double time);
  void followSpeed(double encodeSeconds);

  double averageBits_ = 2'000'000;
  std::optional<double> limitBytes_;
  double limitSeconds_ = 1.0;
  double frameRate_ = 60;

  double complexity_;     // bits x step size of an ordinary frame
  double keyComplexity_;  // the same for key frames
  bool sawFrame_ = false;
  bool sawKeyFrame_ = false;
  int lastQp_ = 32;
  double lastSeconds_;
  double clock_ = 0;        // stream time of the current frame
  double balanceBits_ = 0;  // budget minus spending, recent frames
  struct Spent {
    double time;
    double bits;
  };
  std::deque<Spent> window_;
  double windowBits_ = 0;
  int speedFloor_ = kMinQp;
  int quickFrames_ = 0;  // ordinary frames in a row encoded in under half the interval

  // The frame between nextQp() and frameEncoded().
  bool pendingKey_ = false;
  int pendingQp_ = 32;
  int pendingRateQp_ = 32;  // what the rate alone chose
  double pendingBudget_ = 0;
};

}  // namespace tavrel
