#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/logging/system_log_line.h"
#include "platform/logstore/log_store.h"
#include "platform/storage/user_defaults.h"

namespace tavrel {

class SessionLogRecorder;

// Static operations around the diagnostic logs: the marker that says from when on the logs are
// of interest (the later of this launch and the user's last clear), slices of the system's log
// store and the filter of the frameworks' known chatter, and the export of one mailable log file.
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

  // --- Export -------------------------------------------------------------------------------
  // The most run-log bytes an export carries, so that it can be mailed.
  static constexpr std::int64_t kExportCap = 4'194'304;
  static constexpr std::size_t kKeptExports = 5;

  struct ExportError {
    enum class Kind {
      readRunLog,   // a run-log segment that was opened could not be read
      writeExport,  // the export file could not be written
      logStore,     // the system's log store could not be read (no recorder to cut from)
    };
    Kind kind = Kind::writeExport;
    int systemError = 0;  // errno, when there was one
    std::string detail;   // the log store's own description
    std::string description() const;
    bool operator==(const ExportError&) const = default;
  };

  // What an export uses of the world; each field left empty takes the default: the standard
  // user defaults, the system clock, the current recorder, the system's log store and the
  // private temporary folder.
  struct ExportEnvironment {
    UserDefaults* defaults = nullptr;
    const Clock* clock = nullptr;
    std::function<std::shared_ptr<SessionLogRecorder>()> recorder;
    LogStore* store = nullptr;
    std::optional<std::filesystem::path> folder;
  };

  // Writes one log file into the temporary folder, from the later of `since` and the marker:
  // cut from the recorder's run log when it keeps one (the last 4 MiB at most, from a line
  // start), otherwise read from the log store. Keeps the five newest exports. Blocks; never on
  // the recorder's queue or the main actor.
  static std::expected<std::filesystem::path, ExportError> exportLogs(std::string_view appLabel,
                                                                      std::string_view deviceLabel,
                                                                      std::optional<double> since);
  static std::expected<std::filesystem::path, ExportError> exportLogs(const ExportEnvironment& environment,
                                                                      std::string_view appLabel,
                                                                      std::string_view deviceLabel,
                                                                      std::optional<double> since);
  // Moves the marker to now and resets the current recorder's counts since the last clear.
  static void clearLogs();
  static void clearLogs(UserDefaults& defaults, const Clock& clock);
  // Deletes all but the five most recently modified exports ("Tavrel-*.log") in the folder.
  static void pruneExports();
  static void pruneExports(const std::filesystem::path& folder);

  // The first two lines of an export: labels, then the moment of the export and its start.
  static std::string exportHeading(std::string_view appLabel, std::string_view deviceLabel, double now, double from);
  // "Tavrel-" + safe app label + "-" + safe device label + "-" + UTC stamp (2026-12-12T07-10-40Z) + ".log".
  static std::string exportFileName(std::string_view appLabel, std::string_view deviceLabel, double now);
  // How many leading bytes of a run-log cut of `size` bytes to drop to keep it within the cap:
  // up to and including the first line feed at or after the excess (size - cap), or the excess
  // alone when no line feed follows it; 0 when the cut fits. `tail` is the cut's last bytes, at
  // least `kExportCap` of them (all of it when shorter).
  static std::int64_t droppedByCap(std::int64_t size, std::string_view tail);

  DiagnosticsLogExporter() = delete;
};

}  // namespace tavrel
