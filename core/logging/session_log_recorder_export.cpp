// The diagnostic export's cut from the run log: this run's own and frameworks' lines since a
// moment, exactly as the run log on disk holds them, capped so that the file can be mailed.

#include <algorithm>
#include <cerrno>

#include "base/check.h"
#include "core/logging/log_date_format.h"
#include "core/logging/session_log_recorder.h"
#include "platform/storage/atomic_file.h"
#include "platform/storage/storage_file.h"

namespace tavrel {
namespace fs = std::filesystem;
namespace {

using ExportError = DiagnosticsLogExporter::ExportError;
constexpr std::size_t kReadSize = 1'048'576;

// The cut from the run log's segments. Only its last bytes are kept (at least the cap, at most
// twice it), since everything before them is dropped by the cap anyway: a long run's many
// segments never sit in memory at once.
struct Cut {
  std::string tail;
  std::int64_t size = 0;

  void append(std::string_view bytes) {
    tail.append(bytes);
    size += static_cast<std::int64_t>(bytes.size());
    constexpr auto cap = static_cast<std::size_t>(DiagnosticsLogExporter::kExportCap);
    if (tail.size() > 2 * cap) tail.erase(0, tail.size() - cap);
  }
};

// Reads the segment's bytes from `start` to `end` (fewer when the file ends first).
std::expected<void, ExportError> readPiece(const StorageFile& file, std::int64_t start, std::int64_t end, Cut& cut) {
  std::string buffer(kReadSize, '\0');
  for (std::int64_t at = start; at < end;) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(end - at, kReadSize));
    const auto n = file.readAt(at, std::span(buffer.data(), want));
    if (!n) return std::unexpected(ExportError{ExportError::Kind::readRunLog, n.error().systemError, {}});
    if (*n == 0) break;
    cut.append(std::string_view(buffer.data(), *n));
    at += static_cast<std::int64_t>(*n);
  }
  return {};
}

}  // namespace

std::expected<std::optional<fs::path>, ExportError> SessionLogRecorder::diagnosticExport(std::string_view appLabel,
                                                                                         std::string_view deviceLabel,
                                                                                         double from,
                                                                                         const fs::path& folder) {
  requireOn(*queue_);
  if (!run_) return std::nullopt;
  drainTee();
  if (source_ == Source::stream) settleKnownFrameworkLines();

  const double cutoff = from - 1.0;
  Cut cut;
  for (std::size_t i = 0; i < runSegments_.size(); ++i) {
    // A segment whose successor began by the cutoff lies wholly before the window.
    if (i + 1 < runSegments_.size() && runSegments_[i + 1]->index().front().date <= cutoff) continue;
    const auto& segment = runSegments_[i];
    // A segment deleted or unreadable meanwhile is left out; the rest still makes an export.
    const auto file = StorageFile::openForReading(segment->url());
    if (!file) continue;
    const auto read = readPiece(*file, segment->offsetOfFirstLineAtOrAfter(cutoff), segment->bytesWritten(), cut);
    if (!read) return std::unexpected(read.error());
  }

  const std::int64_t dropped = DiagnosticsLogExporter::droppedByCap(cut.size, cut.tail);
  const std::int64_t tailStart = cut.size - static_cast<std::int64_t>(cut.tail.size());
  const std::string_view body = std::string_view(cut.tail).substr(static_cast<std::size_t>(dropped - tailStart));

  const double exported = now();
  std::string text = DiagnosticsLogExporter::exportHeading(appLabel, deviceLabel, exported, from);
  text += "Tavrel entries: " + std::to_string(oursSinceClear_) + " — system entries: " +
          std::to_string(systemSinceClear_) + "\n";
  text += std::string("From this run's log on disk — ") +
          (source_ == Source::stream ? "the frameworks' lines live" : "the frameworks' lines to their last walk") +
          "," + " to " + LogDateFormat::fullStamp(systemThrough_) + "; Tavrel's to now.\n\n";
  if (dropped > 0) {
    text += "—— the first " + std::to_string(dropped) +
            " bytes since then are not in this export, to keep it mailable;" +
            " they are in SessionLogs/Runs on this device ——\n";
  }
  text += body;

  const fs::path file = folder / DiagnosticsLogExporter::exportFileName(appLabel, deviceLabel, exported);
  if (auto written = AtomicFile::write(file, asBytes(text)); !written)
    return std::unexpected(ExportError{ExportError::Kind::writeExport, written.error().systemError, {}});
  return file;
}

}  // namespace tavrel
