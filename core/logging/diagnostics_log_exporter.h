#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/logging/system_log_line.h"
#include "platform/logstore/log_store.h"
#include "platform/storage/user_defaults.h"

namespace tavrel {

// Static operations around the diagnostic logs: the marker that says from when on the logs are
// of interest (the later of this launch and the user's last clear), slices of the system's log
// store and the filter of the frameworks' known chatter.
class DiagnosticsLogExporter {
 public:
  static constexpr std::string_view markerKey = "quolm.tavrel.diagnosticsLogMarker";

  // Stores now as the marker. Called once at launch.
  static void beginRun();
  static void beginRun(UserDefaults& defaults, const Clock& clock);

  // The stored marker; when none is stored (or the value is not a date), stores now and
  // returns it. Dates are seconds since 2001-01-01 UTC.
  static double sessionMarker();
  static double sessionMarker(UserDefaults& defaults, const Clock& clock);

  // One pass over the host process's entries in the log store.
  struct SliceParameters {
    double from = 0;               // window start; the store is read from its position here
    std::int64_t skipAtFrom = 0;   // entries stamped exactly `from` to pass over (returned before)
    bool includeSystem = true;     // other subsystems' entries and entries that are not messages
    bool includeOurs = true;       // entries of the subsystem "quolm.tavrel"
    std::optional<double> until;   // window end, inclusive; none means no end
    bool collectLines = false;     // records in `lines` instead of rendered `text`
    bool foldSameMessages = false; // runs of one message become one repeat line
    std::string label;             // names the caller in the slice's log line
  };
  struct LogSlice {
    std::string text;
    std::vector<SystemLogLine> lines;
    std::int64_t ourCount = 0;
    std::int64_t systemCount = 0;
    std::optional<double> highWaterDate;  // date of the last line added
    std::int64_t highWaterTailCount = 0;  // added lines carrying exactly that date
    std::int64_t scanned = 0;
    std::int64_t inWindow = 0;
    std::int64_t twice = 0;
    bool operator==(const LogSlice&) const = default;
  };

  // Reads one slice from `store` (the system's by default). Slices run one at a time in the
  // process, on the calling thread, and log their cost. Fails only when the store cannot be
  // opened or enumerated; then nothing is logged.
  static std::expected<LogSlice, LogStoreError> slice(const SliceParameters& parameters);
  static std::expected<LogSlice, LogStoreError> slice(LogStore& store, const SliceParameters& parameters);

  // True when a frameworks' line is known chatter to drop. Exact, case-sensitive.
  static bool isNoise(std::string_view subsystem, std::string_view message);

  DiagnosticsLogExporter() = delete;
};

}  // namespace tavrel
