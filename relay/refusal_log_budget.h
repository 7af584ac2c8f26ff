#pragma once

namespace tavrel::relay {

// How many refusal lines the relay writes per window of time, whatever the number of sources:
// a flood of forged or repeated requests must not fill the log. Lines left out are counted and
// reported as one line once their window has ended. (The host keeps its own budget in
// host/transport, which the relay may not include.)
//
// Not thread-safe: the relay core's owner serialises all calls.
class RefusalLogBudget {
 public:
  RefusalLogBudget(int linesPerWindow, double windowSeconds) : burst_(linesPerWindow), window_(windowSeconds) {}

  // Whether one more line may be written at `now`. `sourceHasShare` is false when the line's
  // source has used up its own share; the line is then left out and counted as well.
  bool admit(double now, bool sourceHasShare = true);
  // Lines left out in windows that ended by `now`; clears the count.
  int takeLeftOut(double now);
  double windowSeconds() const { return window_; }

 private:
  void roll(double now);

  int burst_;
  double window_;
  bool started_ = false;
  double windowStart_ = 0;
  int logged_ = 0;
  int leftOut_ = 0;      // in the current window
  int unreported_ = 0;   // in windows that have ended
};

}  // namespace tavrel::relay
