#pragma once

namespace tavrel {

// How many lines of one kind a source may cause per window of time. A peer that repeats
// something worth a line (an unknown opcode, a refused dial, a flood of messages) must not be
// able to fill the log; what is left out is counted and reported once the next window opens.
//
// Not thread-safe: the owner's queue keeps it.
class LogLineBudget {
 public:
  struct Admission {
    bool log = false;  // write the line
    int leftOut = 0;   // lines left out in the window that just closed, to report first
  };

  LogLineBudget(int linesPerWindow, double windowSeconds) : burst_(linesPerWindow), window_(windowSeconds) {}

  // One line wanting out at `now` (seconds on any monotonic clock).
  Admission admit(double now);
  // Lines left out since the last report; clears the count (for a final report when the
  // source goes away).
  int takeLeftOut();

 private:
  int burst_;
  double window_;
  bool started_ = false;
  double windowStart_ = 0;
  int logged_ = 0;
  int leftOut_ = 0;
};

}  // namespace tavrel
