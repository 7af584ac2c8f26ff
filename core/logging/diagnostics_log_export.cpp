// The diagnostic export: one mailable log file of this run since the marker, cut from the
// recorder's run log or read from the system's log store, and the housekeeping around it.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/check.h"
#include "core/logging/diagnostics_log_exporter.h"
#include "core/logging/log_date_format.h"
#include "core/logging/safe_file_component.h"
#include "core/logging/session_log_recorder.h"
#include "platform/storage/atomic_file.h"
#include "platform/storage/file_info.h"
#include "platform/storage/storage_paths.h"

namespace tavrel {
namespace fs = std::filesystem;
namespace {

// "2026-12-12T07-10-40Z": the ISO 8601 internet form in UTC, with "-" for ":" so that it
// can stand in a file name.
std::string exportStamp(double date) {
  if (!std::isfinite(date)) date = 0;
  const auto t = static_cast<time_t>(std::floor(date + kReferenceDateOffset));
  tm parts{};
  gmtime_r(&t, &parts);
  char text[80];  // room for any int the fields could hold
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d-%02d-%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// A modification date for sorting; the distant past when it cannot be read.
double modified(const fs::path& file) {
  const auto info = FileInfo::of(file);
  if (!info) return -std::numeric_limits<double>::infinity();
  return info->modified();
}

}  // namespace

std::string DiagnosticsLogExporter::ExportError::description() const {
  std::string text;
  switch (kind) {
    case Kind::readRunLog:
      text = "could not read the run log";
      break;
    case Kind::writeExport:
      text = "could not write the export file";
      break;
    case Kind::logStore:
      text = "could not read the log store";
      break;
  }
  if (!detail.empty()) text += " — " + detail;
  if (systemError != 0) text += std::string(" (") + std::strerror(systemError) + ")";
  return text;
}

std::string DiagnosticsLogExporter::exportFileName(std::string_view appLabel, std::string_view deviceLabel,
                                                   double now) {
  return "Tavrel-" + safeFileComponent(appLabel) + "-" + safeFileComponent(deviceLabel) + "-" + exportStamp(now) +
         ".log";
}

std::string DiagnosticsLogExporter::exportHeading(std::string_view appLabel, std::string_view deviceLabel, double now,
                                                  double from) {
  return "Tavrel diagnostic log — " + std::string(appLabel) + " — " + std::string(deviceLabel) + "\n" + "Exported " +
         LogDateFormat::standardDescription(now) + " — since " + LogDateFormat::standardDescription(from) + "\n";
}

std::int64_t DiagnosticsLogExporter::droppedByCap(std::int64_t size, std::string_view tail) {
  if (size <= kExportCap) return 0;
  const std::int64_t excess = size - kExportCap;
  // Where the excess falls in `tail`, which ends where the cut ends.
  const std::int64_t tailStart = size - static_cast<std::int64_t>(tail.size());
  TAVREL_DCHECK(excess >= tailStart, "the cut's tail holds the capped excess");
  const auto feed = tail.find('\n', static_cast<std::size_t>(excess - tailStart));
  if (feed == std::string_view::npos) return excess;
  return tailStart + static_cast<std::int64_t>(feed) + 1;
}

void DiagnosticsLogExporter::clearLogs(UserDefaults& defaults, const Clock& clock) {
  beginRun(defaults, clock);
  SessionLogRecorder::noteLogCleared();
}

void DiagnosticsLogExporter::clearLogs() {
  UserDefaults defaults;
  clearLogs(defaults, Clock::system());
}

void DiagnosticsLogExporter::pruneExports(const fs::path& folder) {
  std::vector<std::pair<double, fs::path>> exports;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path& file = it->path();
    if (!file.filename().string().starts_with("Tavrel-") || file.extension() != ".log") continue;
    exports.emplace_back(modified(file), file);
  }
  if (error || exports.size() <= kKeptExports) return;
  std::stable_sort(exports.begin(), exports.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kKeptExports; i < exports.size(); ++i) {
    std::error_code ignored;
    fs::remove(exports[i].second, ignored);
  }
}

void DiagnosticsLogExporter::pruneExports() { pruneExports(StoragePaths::temporary()); }

std::expected<fs::path, DiagnosticsLogExporter::ExportError> DiagnosticsLogExporter::exportLogs(
    const ExportEnvironment& environment, std::string_view appLabel, std::string_view deviceLabel,
    std::optional<double> since) {
  std::optional<UserDefaults> standardDefaults;
  UserDefaults& defaults = environment.defaults ? *environment.defaults : standardDefaults.emplace();
  const Clock& clock = environment.clock ? *environment.clock : Clock::system();
  const fs::path folder = environment.folder ? *environment.folder : StoragePaths::temporary();

  const double marker = sessionMarker(defaults, clock);
  const double from = since && *since >= marker ? *since : marker;

  const auto recorder = environment.recorder ? environment.recorder() : SessionLogRecorder::current();
  if (recorder) {
    requireOff(recorder->queue());
    auto cut = recorder->queue().sync(
        [&] { return recorder->diagnosticExport(appLabel, deviceLabel, from, folder); });
    if (!cut) return std::unexpected(cut.error());
    if (*cut) {
      pruneExports(folder);
      return **cut;
    }
  }

  SliceParameters parameters;
  parameters.from = from - 1.0;
  parameters.includeSystem = true;
  parameters.includeOurs = true;
  parameters.foldSameMessages = true;
  parameters.label = "export";
  const auto read = environment.store ? slice(*environment.store, parameters) : slice(parameters);
  if (!read) return std::unexpected(ExportError{ExportError::Kind::logStore, 0, read.error().description()});

  const double now = clock.wallNow();
  const std::string text = exportHeading(appLabel, deviceLabel, now, from) + "Tavrel entries: " +
                           std::to_string(read->ourCount) + " — system entries: " +
                           std::to_string(read->systemCount) + "\n\n" + read->text;
  const fs::path file = folder / exportFileName(appLabel, deviceLabel, now);
  if (auto written = AtomicFile::write(file, asBytes(text)); !written)
    return std::unexpected(ExportError{ExportError::Kind::writeExport, written.error().systemError, {}});
  pruneExports(folder);
  return file;
}

std::expected<fs::path, DiagnosticsLogExporter::ExportError> DiagnosticsLogExporter::exportLogs(
    std::string_view appLabel, std::string_view deviceLabel, std::optional<double> since) {
  return exportLogs(ExportEnvironment{}, appLabel, deviceLabel, since);
}

}  // namespace tavrel
