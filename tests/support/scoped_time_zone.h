#pragma once

#include <string>

namespace tavrel::testing {

// Sets TZ (and calls tzset) for the lifetime of the object and restores the previous value,
// so tests of local-time stamps do not depend on the machine's zone. POSIX rule strings such
// as "CET-1CEST,M3.5.0,M10.5.0/3" need no zone database.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::string previous_;
  bool hadPrevious_ = false;
};

// Central European time with its daylight-saving rule, and a zone without one.
inline constexpr const char* kBerlinTime = "CET-1CEST,M3.5.0,M10.5.0/3";
inline constexpr const char* kUtc = "UTC0";

// A date (seconds since 2001-01-01 UTC) from UTC calendar fields, and from fields in the
// current TZ: test dates are written as people read them.
double utcDate(int year, int month, int day, int hour = 0, int minute = 0, double second = 0);
double localDate(int year, int month, int day, int hour = 0, int minute = 0, double second = 0);

}  // namespace tavrel::testing
