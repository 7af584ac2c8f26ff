#include "core/logging/log_date_format.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_time_zone.h"

namespace tavrel {
namespace {

using testing::kBerlinTime;
using testing::kUtc;
using testing::ScopedTimeZone;
using testing::utcDate;

TEST(LogDateFormat, StampsAreLocalTimeWithTruncatedMilliseconds) {
  ScopedTimeZone zone(kBerlinTime);
  struct Case {
    double date;
    const char *file, *line, *clock, *full, *standard;
  };
  const Case cases[] = {
      // Winter time, UTC+1.
      {utcDate(2026, 3, 1, 8, 30, 5.678), "2026-03-01T09-30-05", "09:30:05.678", "09:30:05",
       "2026-03-01 09:30:05.678", "2026-03-01 08:30:05 +0000"},
      // Summer time, UTC+2, and a fraction just under the next millisecond.
      {utcDate(2026, 7, 14, 21, 59, 59.9999), "2026-07-14T23-59-59", "23:59:59.999", "23:59:59",
       "2026-07-14 23:59:59.999", "2026-07-14 21:59:59 +0000"},
      // Crossing midnight into the next local day, and the year.
      {utcDate(2025, 12, 31, 23, 0, 0.5), "2026-01-01T00-00-00", "00:00:00.500", "00:00:00",
       "2026-01-01 00:00:00.500", "2025-12-31 23:00:00 +0000"},
      // Before the reference date: negative dates still floor correctly.
      {-0.25, "2001-01-01T00-59-59", "00:59:59.750", "00:59:59", "2001-01-01 00:59:59.750",
       "2000-12-31 23:59:59 +0000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogDateFormat::fileStamp(c.date), c.file);
    EXPECT_EQ(LogDateFormat::lineStamp(c.date), c.line);
    EXPECT_EQ(LogDateFormat::clock(c.date), c.clock);
    EXPECT_EQ(LogDateFormat::fullStamp(c.date), c.full);
    EXPECT_EQ(LogDateFormat::standardDescription(c.date), c.standard);
  }
  // A date stored just under its millisecond keeps its digit.
  EXPECT_EQ(LogDateFormat::lineStamp(utcDate(2026, 3, 1, 8, 0, 0) + 12.345), "09:00:12.345");
}

TEST(LogDateFormat, FileStampsReadBackStrictlyAsLocalTime) {
  ScopedTimeZone zone(kBerlinTime);
  struct Case {
    const char* stamp;
    std::optional<double> date;
  };
  const Case cases[] = {
      {"2026-03-01T09-30-05", utcDate(2026, 3, 1, 8, 30, 5)},
      {"2026-08-01T12-00-00", utcDate(2026, 8, 1, 10, 0, 0)},
      {"2024-02-29T00-00-00", utcDate(2024, 2, 28, 23, 0, 0)},
      {"2026-02-29T00-00-00", std::nullopt},  // no such day
      {"2026-13-01T00-00-00", std::nullopt},
      {"2026-03-01T24-00-00", std::nullopt},
      {"2026-03-01 09-30-05", std::nullopt},
      {"2026-03-01T09:30:05", std::nullopt},
      {"2026-03-0xT09-30-05", std::nullopt},
      {"2026-03-01T09-30-0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LogDateFormat::parseFileStamp(c.stamp), c.date) << c.stamp;

  for (double date : {utcDate(2026, 3, 29, 0, 59, 59), utcDate(2026, 3, 29, 1, 0, 0), utcDate(2026, 10, 25, 3, 0, 1)}) {
    EXPECT_EQ(LogDateFormat::parseFileStamp(LogDateFormat::fileStamp(date)), date);
  }
}

TEST(LogDateFormat, LocalDaysFollowTheCalendarAcrossDaylightSaving) {
  ScopedTimeZone zone(kBerlinTime);
  const double springDay = utcDate(2026, 3, 28, 23, 0, 0);  // 29 March, local midnight
  EXPECT_EQ(LogDateFormat::startOfLocalDay(utcDate(2026, 3, 29, 20, 15, 0)), springDay);
  EXPECT_EQ(LogDateFormat::startOfNextLocalDay(springDay), springDay + 23 * 3600.0);
  const double autumnDay = utcDate(2026, 10, 24, 22, 0, 0);  // 25 October
  EXPECT_EQ(LogDateFormat::startOfNextLocalDay(autumnDay), autumnDay + 25 * 3600.0);

  ScopedTimeZone utc(kUtc);
  EXPECT_EQ(LogDateFormat::startOfLocalDay(utcDate(2026, 3, 29, 20, 15, 0)), utcDate(2026, 3, 29));
}

}  // namespace
}  // namespace tavrel
