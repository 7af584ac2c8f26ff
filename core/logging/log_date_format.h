#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

// The date stamps of the session logs, run logs and export files. Dates are seconds since
// 2001-01-01 UTC; every stamp except `standardDescription` is in the process's local time
// zone (TZ), read afresh on each call, with fractions of a second truncated. Stateless and safe
// on any thread.
struct LogDateFormat {
  // "yyyy-MM-dd'T'HH-mm-ss", e.g. 2026-03-01T09-30-05: the stamp in log file names, always 19
  // characters.
  static std::string fileStamp(double date);
  // "HH:mm:ss.SSS": the stamp at the head of every line in a log file.
  static std::string lineStamp(double date);
  // "HH:mm:ss": the time in closing and checkpoint lines.
  static std::string clock(double date);
  // "yyyy-MM-dd HH:mm:ss.SSS": the "system to" time in closing, checkpoint and report lines.
  static std::string fullStamp(double date);
  // The UTC form of a date used in log headers: "2026-03-01 08:31:12 +0000".
  static std::string standardDescription(double date);

  // Reads a `fileStamp` back (exactly 19 characters, fields in range) as local time.
  static std::optional<double> parseFileStamp(std::string_view stamp);

  // Local midnight of the calendar day that holds `date`, and the midnight after it.
  static double startOfLocalDay(double date);
  static double startOfNextLocalDay(double dayStart);

  LogDateFormat() = delete;
};

}  // namespace tavrel
