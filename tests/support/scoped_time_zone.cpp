#include "tests/support/scoped_time_zone.h"

#include <cstdlib>
#include <cmath>
#include <ctime>

#include "base/clock.h"

namespace tavrel::testing {

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  if (const char* old = std::getenv("TZ")) {
    previous_ = old;
    hadPrevious_ = true;
  }
  setenv("TZ", tz, 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (hadPrevious_) {
    setenv("TZ", previous_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

namespace {

tm fields(int year, int month, int day, int hour, int minute, double second) {
  tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = static_cast<int>(std::floor(second));
  parts.tm_isdst = -1;
  return parts;
}

}  // namespace

double utcDate(int year, int month, int day, int hour, int minute, double second) {
  tm parts = fields(year, month, day, hour, minute, second);
  return static_cast<double>(timegm(&parts)) - kReferenceDateOffset + (second - std::floor(second));
}

double localDate(int year, int month, int day, int hour, int minute, double second) {
  tm parts = fields(year, month, day, hour, minute, second);
  return static_cast<double>(mktime(&parts)) - kReferenceDateOffset + (second - std::floor(second));
}

}  // namespace tavrel::testing
