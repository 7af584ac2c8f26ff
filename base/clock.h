#pragma once

namespace tavrel {

// Seconds between 1970-01-01 and 2001-01-01 UTC, the reference date of wall-clock dates.
inline constexpr double kReferenceDateOffset = 978307200.0;

// The injectable clock. All times are seconds held as doubles:
//   wall:       seconds since 2001-01-01 UTC (the system's dates)
//   monotonic:  stops while the machine sleeps (CLOCK_MONOTONIC)
//   continuous: keeps counting through sleep (CLOCK_BOOTTIME)
// Tests use the virtual clock of ManualScheduler instead of the system one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double wallNow() const = 0;
  virtual double monotonicNow() const = 0;
  virtual double continuousNow() const = 0;

  static Clock& system();
};

}  // namespace tavrel
