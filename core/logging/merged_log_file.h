#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/storage/storage_file.h"

namespace tavrel {

// One line as it goes into a log file: `text` is complete, line feed included (the file adds
// no separators); `date` is seconds since 2001-01-01 UTC and orders the merge.
struct LogLine {
  double date = 0;
  std::string text;

  // An own line: the date with the "HH:mm:ss.SSS" line stamp, two spaces, the text, a line feed.
  static LogLine own(double date, std::string_view text);

  bool operator==(const LogLine&) const = default;
};

// The frameworks' budget of a session log: past this file size it keeps own lines only.
inline constexpr std::int64_t kSessionLogSystemBudget = 16 * 1024 * 1024;

// A log file written by two streams at different speeds: own lines, which must be on disk the
// moment they are logged, and the frameworks' lines, which arrive later but must end up in date
// order among them. Own lines are appended at the end and form the unsettled tail; a merge
// rewrites the file from the start of the tail with the frameworks' lines and the tail's lines
// up to a moment in date order, followed by the tail lines that are still newer. Bytes before
// `settledOffset()` are final.
//
// With a budget, the first merge that finds the file at or past it writes one line saying so and
// from then on the file takes own lines only, each settled at once.
//
// A checkpoint index of (date, offset) pairs at least 5 s apart lets a reader jump close to a
// time (`offsetOfFirstLineAtOrAfter`).
//
// Not thread-safe: the owner calls everything from its one serial queue. Write failures (disk
// full, file removed underneath) never surface: every operation returns normally; a failed write
// leaves the file cut back to the last consistent size (see the .cpp) and the lines it carried
// lost for this file only.
class MergedLogFile {
 public:
  struct Checkpoint {
    double date = 0;
    std::int64_t offset = 0;
    bool operator==(const Checkpoint&) const = default;
  };
  struct MergeResult {
    std::int64_t settled = 0;  // own lines moved from the tail into the settled part
    std::int64_t rewrote = 0;  // bytes written from the old settled offset; 0 when none
    bool operator==(const MergeResult&) const = default;
  };
  // Turns the file's (ourTotal, systemTotal) into one line (line feed included) that a merge
  // writes after the lines it settles.
  using Note = std::function<std::string(std::int64_t ourTotal, std::int64_t systemTotal)>;

  // Creates (or empties) the file, mode 0600, and writes `header`. The index starts with
  // (startDate, header length). An error when the file cannot be created or written.
  static std::expected<std::unique_ptr<MergedLogFile>, std::error_code> create(
      std::filesystem::path url, std::string_view header, double startDate,
      std::optional<std::int64_t> systemBudget = std::nullopt);

  ~MergedLogFile();
  MergedLogFile(const MergedLogFile&) = delete;
  MergedLogFile& operator=(const MergedLogFile&) = delete;

  // Writes own lines at the end. They join the tail, or are settled at once once the
  // frameworks' budget is spent. The owner adds their number to `ourTotal` first.
  void appendLive(const std::vector<LogLine>& lines);

  // Settles the tail's lines dated at or before `through`, merged by date with `system` (the
  // frameworks' lines, date-ordered; all of them are written, also those after `through`), and
  // writes `note`'s line after them. On equal dates own lines come first. Adds `system`'s count
  // to `systemTotal` before the note sees it.
  MergeResult merge(const std::vector<LogLine>& system, double through, const Note& note = nullptr);

  // Writes the closing text at the end and closes; nothing is written afterwards.
  void close(std::string_view closing);
  // For a hand-over to the next file: cuts the unsettled tail off this file, writes the closing
  // text right after the settled part, closes, and returns the cut lines in order.
  std::vector<LogLine> closeReturningTail(std::string_view closing);

  // Byte offset of the first line stamped at or after `target`, found from the newest index
  // entry at or before it by reading the line stamps (which carry no date: a stamp more than
  // 12 h before the previous one rolls over to the next local day). `bytesWritten()` when no
  // line qualifies; the index's start offset when the file cannot be read. Works after closing.
  std::int64_t offsetOfFirstLineAtOrAfter(double target) const;

  const std::filesystem::path& url() const { return url_; }
  std::int64_t headerEnd() const { return headerEnd_; }
  std::int64_t bytesWritten() const { return bytesWritten_; }
  std::int64_t settledOffset() const { return settledOffset_; }
  bool systemDropped() const { return systemDropped_; }
  std::optional<std::int64_t> systemBudget() const { return systemBudget_; }
  const std::vector<Checkpoint>& index() const { return index_; }
  const std::vector<LogLine>& tail() const { return tail_; }
  bool isClosed() const { return !file_; }

  // Own lines and frameworks' lines in this file, kept by the owner: it adds to `ourTotal`
  // before each append of own lines and to `systemTotal` for frameworks' lines it appends
  // itself; merges add the frameworks' lines they are given.
  std::int64_t ourTotal = 0;
  std::int64_t systemTotal = 0;

  static constexpr double checkpointSpacing = 5.0;

 private:
  MergedLogFile(std::filesystem::path url, StorageFile file);

  // Writes at `offset`; on failure cuts the file back to `fallbackSize` and answers false.
  bool writeAt(std::int64_t offset, std::string_view bytes, std::int64_t fallbackSize);
  void truncateTo(std::int64_t size);
  void recordCheckpoint(double settle);
  MergeResult writeBudgetLineAndNote(const Note& note, bool budgetLine);

  std::filesystem::path url_;
  StorageFile file_;
  std::int64_t headerEnd_ = 0;
  std::int64_t bytesWritten_ = 0;
  std::int64_t settledOffset_ = 0;
  std::vector<LogLine> tail_;
  std::optional<std::int64_t> systemBudget_;
  bool systemDropped_ = false;
  std::vector<Checkpoint> index_;
};

}  // namespace tavrel
