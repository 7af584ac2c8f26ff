#include "core/logging/log_date_format.h"

#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "base/clock.h"

namespace tavrel {
namespace {

// Beyond this the calendar functions give up; such dates only come from corrupt input.
constexpr double kLargestDate = 1e12;

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Whole milliseconds, truncated, without letting 12.345 stored as 12.34499999 lose a digit.
std::int64_t truncatedMilliseconds(double date) {
  double ms = date * 1000.0;
  const double nearest = std::round(ms);
  if (std::abs(ms - nearest) < 1e-3) ms = nearest;
  return static_cast<std::int64_t>(std::floor(ms));
}

Fields breakDown(double date, bool utc) {
  if (!std::isfinite(date) || std::abs(date) > kLargestDate) return {};
  const std::int64_t unixMs = truncatedMilliseconds(date) + static_cast<std::int64_t>(kReferenceDateOffset) * 1000;
  std::int64_t seconds = unixMs / 1000;
  std::int64_t millis = unixMs % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  if ((utc ? gmtime_r(&t, &parts) : localtime_r(&t, &parts)) == nullptr) return {};
  return Fields{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                parts.tm_min,         parts.tm_sec,     static_cast<int>(millis)};
}

double fromUnix(time_t t) { return static_cast<double>(t) - kReferenceDateOffset; }

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

double localMidnight(tm parts) {
  parts.tm_hour = 0;
  parts.tm_min = 0;
  parts.tm_sec = 0;
  parts.tm_isdst = -1;
  return fromUnix(mktime(&parts));
}

}  // namespace

std::string LogDateFormat::fileStamp(double date) {
  const Fields f = breakDown(date, false);
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d-%02d-%02d", f.year, f.month, f.day, f.hour, f.minute, f.second);
  return out;
}

std::string LogDateFormat::lineStamp(double date) {
  const Fields f = breakDown(date, false);
  char out[24];
  std::snprintf(out, sizeof out, "%02d:%02d:%02d.%03d", f.hour, f.minute, f.second, f.millisecond);
  return out;
}

std::string LogDateFormat::clock(double date) {
  const Fields f = breakDown(date, false);
  char out[16];
  std::snprintf(out, sizeof out, "%02d:%02d:%02d", f.hour, f.minute, f.second);
  return out;
}

std::string LogDateFormat::fullStamp(double date) {
  const Fields f = breakDown(date, false);
  char out[48];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d.%03d", f.year, f.month, f.day, f.hour, f.minute,
                f.second, f.millisecond);
  return out;
}

std::string LogDateFormat::standardDescription(double date) {
  const Fields f = breakDown(date, true);
  char out[48];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d +0000", f.year, f.month, f.day, f.hour, f.minute,
                f.second);
  return out;
}

std::optional<double> LogDateFormat::parseFileStamp(std::string_view stamp) {
  if (stamp.size() != 19) return std::nullopt;
  if (stamp[4] != '-' || stamp[7] != '-' || stamp[10] != 'T' || stamp[13] != '-' || stamp[16] != '-') {
    return std::nullopt;
  }
  const auto year = digits(stamp, 0, 4), month = digits(stamp, 5, 2), day = digits(stamp, 8, 2);
  const auto hour = digits(stamp, 11, 2), minute = digits(stamp, 14, 2), second = digits(stamp, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysIn(*year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  tm parts{};
  parts.tm_year = *year - 1900;
  parts.tm_mon = *month - 1;
  parts.tm_mday = *day;
  parts.tm_hour = *hour;
  parts.tm_min = *minute;
  parts.tm_sec = *second;
  parts.tm_isdst = -1;
  const time_t t = mktime(&parts);
  if (t == static_cast<time_t>(-1) && !(parts.tm_year == 69 && parts.tm_mon == 11 && parts.tm_mday == 31)) {
    return std::nullopt;
  }
  return fromUnix(t);
}

double LogDateFormat::startOfLocalDay(double date) {
  if (!std::isfinite(date) || std::abs(date) > kLargestDate) return date;
  const time_t t = static_cast<time_t>(std::floor(date + kReferenceDateOffset));
  tm parts{};
  if (localtime_r(&t, &parts) == nullptr) return date;
  return localMidnight(parts);
}

double LogDateFormat::startOfNextLocalDay(double dayStart) {
  if (!std::isfinite(dayStart) || std::abs(dayStart) > kLargestDate) return dayStart + 86'400.0;
  // Noon of the day is safe from daylight-saving jumps; step a calendar day from there.
  const time_t t = static_cast<time_t>(std::floor(dayStart + kReferenceDateOffset)) + 12 * 3600;
  tm parts{};
  if (localtime_r(&t, &parts) == nullptr) return dayStart + 86'400.0;
  parts.tm_mday += 1;
  return localMidnight(parts);
}

}  // namespace tavrel
