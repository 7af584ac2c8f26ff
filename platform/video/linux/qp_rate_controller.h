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
// in the window that ends with this frame. Deterministic; not thread-safe.
class QpRateController {
 public:
  static constexpr int kMinQp = 10;
  static constexpr int kMaxQp = 51;

  // `pixels` of the encode size, for the first guess of a frame's complexity.
  explicit QpRateController(double pixels);

  void setAverageBitsPerSecond(double bits);
  // At most `bytes` in any `seconds`; none: 1.5 times the average over one second.
  void setLimit(std::optional<double> bytes, double seconds);
  // Spacing assumed when frames carry no usable time.
  void setExpectedFrameRate(double framesPerSecond);

  // The quantiser for the next frame, presented at `seconds` (NaN when unknown).
  int nextQp(bool keyFrame, double seconds);
  // What that frame cost. Call once after every nextQp().
  void frameEncoded(std::size_t bytes);

  // Bits spent in the limit's window that ends at the last frame.
  double windowBits() const { return windowBits_; }

  static double stepSize(double qp);
  static double qpForStep(double step);

 private:
  double limitBits() const;
  double windowSeconds() const;
  void forgetBefore(double time);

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

  // The frame between nextQp() and frameEncoded().
  bool pendingKey_ = false;
  int pendingQp_ = 32;
  double pendingBudget_ = 0;
};

}  // namespace tavrel
