#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/executor.h"
#include "base/timer.h"
#include "core/logging/diagnostics_log_exporter.h"
#include "core/logging/log_stream_source.h"
#include "core/logging/merged_log_file.h"
#include "core/logging/session_log_folders.h"
#include "core/logging/system_log_line.h"
#include "core/logging/tavrel_log_tee.h"
#include "platform/logstore/log_store.h"

namespace tavrel {

// Puts everything the process logs onto disk: a run log per launch (a chain of segments of a
// little over 4 MiB in SessionLogs/Runs, the newest 16 files kept) and, for each span in which at
// least one client is authorised, a session log (opened with the first client, closed 30 s after
// the last one left; the newest 5 kept). Both receive the host's own lines, drained from the ring
// at most once a second, and the frameworks' lines, merged in by date from the live stream or
// from walks of the log store, with runs of one message folded into a repeat note.
//
// All state lives on the recorder's serial queue ("quolm.tavrel.sessionlog." + file tag);
// public operations only post to it, except those marked as blocking. Callbacks hold the
// recorder weakly; a store walk holds it strongly until it lands.
class SessionLogRecorder : public std::enable_shared_from_this<SessionLogRecorder> {
 public:
  enum class Source { walk, stream };

  // How far the open session log has been written, readable from any thread.
  struct Mark {
    std::filesystem::path url;
    std::int64_t offset = 0;   // bytes written when the mark was published
    std::int64_t settled = 0;  // bytes that later merges no longer rewrite
    bool operator==(const Mark&) const = default;
  };
  // A line-complete copy of the live session log; the caller owns `url` and deletes it.
  struct LiveSnapshot {
    std::filesystem::path url;
    std::filesystem::path file;
    std::int64_t settled = 0;
    bool operator==(const LiveSnapshot&) const = default;
  };
  // One framework line as both the live stream and the store know it.
  struct Key {
    std::uint64_t thread = 0;
    std::string message;
    bool operator==(const Key&) const = default;
  };
  struct Recording {
    std::uint64_t serial = 0;
    std::shared_ptr<MergedLogFile> file;
    double startedAt = 0;
    double windowStart = 0;
  };

  // What the recorder uses of the world. Everything but `queues` has a default: the user's
  // folders and defaults, the process-wide ring, the live stream of TAVREL_LOG_STREAM_TOOL and
  // the system's log store.
  struct Environment {
    QueueFactory* queues = nullptr;  // makes the recorder's queue and the queue its walks run on
    std::optional<SessionLogFolders> folders;
    std::function<double()> sessionMarker;
    std::function<TavrelLogTee::ReadResult(std::uint64_t after, double since)> readRing;
    std::function<void(TavrelLogTee::Wake)> setRingWake;
    std::function<bool()> streamAvailable;
    std::function<std::shared_ptr<LogStreamSource>(LogStreamSource::Deliver)> makeStream;
    LogStore* store = nullptr;
    std::function<std::filesystem::path()> temporaryDirectory;
    std::string version = "?";  // the application's version and build, "?" when unknown
    std::string build = "?";
    bool registersAsCurrent = true;  // the first registered recorder becomes `current()`
  };

  static constexpr std::int64_t segmentLimit = 4'194'304;
  static constexpr std::size_t keptRunLogs = 16;
  static constexpr double lingerSeconds = 30.0;
  static constexpr double checkpointInterval = 120.0;
  static constexpr double reportWaitLimit = 10.0;

  // Makes the recorder and queues its start (run log, ring callback, frameworks' source, clock).
  static std::shared_ptr<SessionLogRecorder> make(std::string appLabel, std::string fileTag,
                                                   bool checkpointsOnAClock, Environment environment);
  ~SessionLogRecorder();
  SessionLogRecorder(const SessionLogRecorder&) = delete;
  SessionLogRecorder& operator=(const SessionLogRecorder&) = delete;

  // The first recorder made in the process (with registersAsCurrent), held for its whole life.
  static std::shared_ptr<SessionLogRecorder> current();
  // Resets the current recorder's counts since the user last cleared the logs.
  static void noteLogCleared();

  // The number of authorised clients and this host's display name; calls keep their order.
  void noteActiveSessions(int count, std::string deviceLabel);
  // Blocking: drains, writes the closing lines and closes both logs. Never from the queue.
  void flushAndEnd();
  // One checkpoint now (drain, cost line, live checkpoint or a store walk).
  void checkpoint();

  // --- Reports and snapshots -------------------------------------------------------------
  // Any thread; never waits for the queue.
  std::optional<Mark> mark() const;
  std::optional<std::filesystem::path> liveLogFile() const;
  std::optional<LiveSnapshot> liveLogSnapshot() const;
  std::vector<std::filesystem::path> storedLogFiles() const;

  // Asynchronous forms: the answer runs on the recorder's queue.
  void catchUpForReport(std::move_only_function<void(std::string note)> done);
  void currentSessionLog(std::move_only_function<void(std::optional<std::filesystem::path>)> done);
  // The open session log, or a copy trimmed to the span since `mark` in a folder of its own
  // in the private temporary folder (the caller owns that folder).
  void currentSessionLog(std::optional<Mark> mark,
                         std::move_only_function<void(std::optional<std::filesystem::path>)> done);
  void retainedLogs(std::move_only_function<void(std::vector<std::filesystem::path>)> done);

  // Blocking forms, for background threads only (never the queue, never the main actor): they
  // wait up to 10 s for a store walk to land.
  std::string catchUpForReport();
  std::optional<std::filesystem::path> currentSessionLog();
  std::optional<std::filesystem::path> currentSessionLog(std::optional<Mark> mark);
  std::vector<std::filesystem::path> retainedLogs();
  std::optional<std::filesystem::path> previousRunLog();

  // The log's bytes with everything between its header and the line holding `offset` replaced
  // by a one-line notice; nullopt when there is nothing to trim.
  static std::optional<std::string> trimmed(std::string_view log, std::int64_t offset);

  // --- For code that runs on the queue (the diagnostic export) ---------------------------
  SerialExecutor& queue() const { return *queue_; }
  const std::string& appLabel() const { return appLabel_; }
  const std::string& fileTag() const { return fileTag_; }
  // Writes the ring's new own lines and the stream's fresh lines into the open files.
  void drainTee();
  // Settles the frameworks' lines known to have arrived (the merge with no lines, note or date).
  void settleKnownFrameworkLines();
  Source source() const { return source_; }
  double systemThrough() const { return systemThrough_; }
  std::int64_t oursSinceClear() const { return oursSinceClear_; }
  std::int64_t systemSinceClear() const { return systemSinceClear_; }
  const std::shared_ptr<MergedLogFile>& runFile() const { return run_; }
  const std::vector<std::shared_ptr<MergedLogFile>>& runSegments() const { return runSegments_; }
  std::shared_ptr<MergedLogFile> sessionFile() const { return recording_ ? recording_->file : nullptr; }
  const std::optional<std::filesystem::path>& previousRun() const { return previousRun_; }
  // On the queue: writes the diagnostic export cut from the run log since `from` into `folder`;
  // none when no run log is open (the export then reads the log store).
  std::expected<std::optional<std::filesystem::path>, DiagnosticsLogExporter::ExportError> diagnosticExport(
      std::string_view appLabel, std::string_view deviceLabel, double from, const std::filesystem::path& folder);
  int activeSessions() const { return activeSessions_; }
  bool isStreamAttached() const { return stream_ != nullptr; }
  bool isWalkInFlight() const { return walkInFlight_; }

  // Repeats of one message in a row (threads aside) become the first line and one note.
  static std::vector<LogLine> foldFrameworkLines(const std::vector<SystemLogLine>& lines);
  // Walked lines less those the live stream (or an earlier walk) already wrote: each known
  // line with the same thread and message within 0.05 s cancels one walked line.
  struct Deduplicated {
    std::vector<SystemLogLine> lines;
    std::int64_t dropped = 0;
  };
  static Deduplicated dropLinesSeenLive(const std::vector<SystemLogLine>& walked,
                                        const std::vector<SystemLogLine>& known, double through);

  SessionLogRecorder(std::string appLabel, std::string fileTag, bool checkpointsOnAClock, Environment environment);

 private:
  using Waiter = std::move_only_function<void()>;
  using Note = MergedLogFile::Note;
  struct WalkPlan;

  double now() const;
  double uptime() const;
  std::weak_ptr<SessionLogRecorder> weakSelf() { return weak_from_this(); }
  // Runs `body` on the queue after `seconds` (a negative value: as soon as possible), only while
  // the recorder exists.
  void later(double seconds, std::move_only_function<void(SessionLogRecorder&)> body);

  // Lifecycle
  void start();
  void applyActiveSessions(int count, const std::string& deviceLabel);
  void openSessionLog(const std::string& deviceLabel);
  void lingerBeforeClosing();
  void closeSessionLog();
  void finishClose(std::int64_t generation);
  void endSessionLog(bool quitting);
  void endRun();
  std::string closingLine(std::string_view event, bool quitting, std::int64_t ours, std::int64_t system) const;
  std::string sessionHeader(const std::string& deviceLabel, double startedAt, double windowStart) const;

  // Run-log segments
  void openRunSegment(std::vector<LogLine> carried, std::optional<std::filesystem::path> continuing);
  void rollSegmentIfFull();
  std::string runHeader(std::size_t segment, const std::optional<std::filesystem::path>& continuing) const;
  std::string checkpointLine(std::int64_t ours, std::int64_t system, const std::string& middle) const;
  Note liveNote(std::int64_t received, std::int64_t noise, double through) const;
  Note walkNote(const DiagnosticsLogExporter::LogSlice& slice, std::int64_t dropped, double from, double end) const;
  Note gapNote(const DiagnosticsLogExporter::LogSlice& slice, std::int64_t dropped, double from, double end) const;

  // Draining and merging
  void scheduleDrain();
  void writeProvisionally(const std::vector<SystemLogLine>& raw);
  void mergeFrameworkLines(const std::vector<SystemLogLine>& lines, const Note& note, std::optional<double> through);
  double frameworksThrough() const;
  void publishLiveMark();

  // Checkpoints
  void clockTick();
  void checkpointNow();
  void writeCheckpointLogLine(const std::string& frameworks);
  void liveCheckpoint();

  // The frameworks' sources
  bool attachStream(double gapFrom);
  void streamLines(std::uint64_t generation, LogStreamSource::Lines lines);
  void streamEnded(std::uint64_t generation, const std::string& reason);
  void switchToWalks(double from);
  void fillGap();
  void requestWalk(std::string reason, Waiter completion);
  void startWalk(std::string reason, std::optional<double> from, std::vector<Waiter> waiters);
  void finishWalk(const WalkPlan& plan, std::optional<DiagnosticsLogExporter::LogSlice> result,
                  std::vector<Waiter> waiters);
  // A walk's result is absent when the store could not be read.
  void mergeOrdinaryWalk(const std::optional<DiagnosticsLogExporter::LogSlice>& result, double start,
                         std::int64_t skippedAtStart, double end);
  void mergeGapWalk(const std::optional<DiagnosticsLogExporter::LogSlice>& result, double from, double end);
  std::vector<SystemLogLine> knownLines() const;

  // Reports
  std::optional<std::filesystem::path> bringUpToDate(double started, double waited, const std::string& note);
  std::vector<std::filesystem::path> flushedSessionFiles();
  std::optional<std::filesystem::path> trimmedForDevice(const std::filesystem::path& url, const Mark& mark) const;

  const std::string appLabel_;
  const std::string fileTag_;
  const bool checkpointsOnAClock_;
  Environment env_;
  SessionLogFolders folders_;
  // Declared before everything its tasks touch, so it goes last.
  std::unique_ptr<SerialExecutor> queue_;
  std::unique_ptr<SerialExecutor> walkQueue_;

  std::optional<Recording> recording_;
  mutable std::mutex markLock_;
  std::optional<Mark> liveMark_;
  TimerHandle spanLinger_;
  int activeSessions_ = 0;
  std::uint64_t spanSerial_ = 0;
  bool closing_ = false;
  std::int64_t closeGeneration_ = 0;

  std::shared_ptr<MergedLogFile> run_;
  std::vector<std::shared_ptr<MergedLogFile>> runSegments_;
  double runStarted_ = 0;
  double runWindowStart_ = 0;
  std::optional<std::filesystem::path> previousRun_;

  std::int64_t oursSinceClear_ = 0;
  std::int64_t systemSinceClear_ = 0;
  std::uint64_t teeCursor_ = 0;
  std::vector<SystemLogLine> streamFresh_;
  std::vector<SystemLogLine> pendingSystem_;
  double systemThrough_ = 0;
  std::vector<LogLine> recentSystem_;
  bool drainScheduled_ = false;
  std::unique_ptr<RepeatingTimer> timer_;

  Source source_ = Source::walk;
  std::shared_ptr<LogStreamSource> stream_;
  std::uint64_t streamGeneration_ = 0;
  std::optional<double> streamLast_;
  bool streamDelivered_ = false;
  std::optional<double> streamGapFrom_;
  std::optional<double> streamAttachedAt_;
  std::vector<double> streamDeaths_;
  std::int64_t streamReceived_ = 0;
  std::int64_t streamNoise_ = 0;

  bool walkInFlight_ = false;
  std::optional<std::string> walkAgain_;
  std::vector<Waiter> waitersForNext_;
  std::optional<double> lastWalkEnded_;
  double lastWalkSeconds_ = 0;
  double systemFrom_ = 0;
  std::int64_t systemSkipAtFrom_ = 0;
  double walkedThrough_ = 0;

  std::int64_t ownLinesSinceCheckpoint_ = 0;
  std::int64_t ownBytesSinceCheckpoint_ = 0;
  double drainMsMax_ = 0;
};

}  // namespace tavrel
