// Draining own lines, writing and merging the frameworks' lines, folding, checkpoints.
#include <algorithm>
#include <array>

#include "base/printf_format.h"
#include "core/logging/log_date_format.h"
#include "core/logging/session_log_recorder.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {
namespace {

template <class Each>
void forOpenFiles(const std::shared_ptr<MergedLogFile>& run, const std::optional<SessionLogRecorder::Recording>& rec,
                  Each each) {
  if (run) each(*run);
  if (rec) each(*rec->file);
}

LogLine repeatNote(double date, std::int64_t count) {
  return LogLine{date, LogDateFormat::lineStamp(date) + "  … the line above, " + std::to_string(count) + " more time" +
                           (count == 1 ? "" : "s") + "\n"};
}

}  // namespace

std::vector<LogLine> SessionLogRecorder::foldFrameworkLines(const std::vector<SystemLogLine>& lines) {
  std::vector<LogLine> out;
  out.reserve(lines.size());
  const std::string* previous = nullptr;
  std::int64_t repeats = 0;
  double lastRepeat = 0;
  for (const auto& line : lines) {
    if (previous && *previous == line.message) {
      ++repeats;
      lastRepeat = line.date;
      continue;
    }
    if (repeats >= 1) out.push_back(repeatNote(lastRepeat, repeats));
    repeats = 0;
    out.push_back(LogLine::own(line.date, line.message));
    previous = &line.message;
  }
  if (repeats >= 1) out.push_back(repeatNote(lastRepeat, repeats));
  return out;
}

void SessionLogRecorder::drainTee() {
  drainScheduled_ = false;
  const double started = uptime();

  auto read = env_.readRing(teeCursor_, runWindowStart_);
  if (!read.lines.empty()) {
    if (read.missed > 0 && teeCursor_ != 0) {
      const LogLine note{read.lines.front().date, "—— " + std::to_string(read.missed) +
                                                      " of Tavrel's lines aged out before they were written ——\n"};
      forOpenFiles(run_, recording_, [&](MergedLogFile& file) { file.appendLive({note}); });
    }
    std::vector<LogLine> own;
    own.reserve(read.lines.size());
    std::int64_t bytes = 0;
    for (const auto& line : read.lines) {
      own.push_back(LogLine::own(line.date, line.text));
      bytes += static_cast<std::int64_t>(own.back().text.size());
    }
    teeCursor_ = read.lines.back().seq;
    const auto count = static_cast<std::int64_t>(own.size());
    forOpenFiles(run_, recording_, [&](MergedLogFile& file) {
      file.ourTotal += count;
      file.appendLive(own);
    });
    oursSinceClear_ += count;
    ownLinesSinceCheckpoint_ += count;
    ownBytesSinceCheckpoint_ += bytes;
  }

  if (!streamFresh_.empty()) writeProvisionally(std::exchange(streamFresh_, {}));
  if (source_ == Source::stream) mergeFrameworkLines({}, nullptr, std::nullopt);
  rollSegmentIfFull();
  publishLiveMark();
  drainMsMax_ = std::max(drainMsMax_, (uptime() - started) * 1000.0);
  if (source_ == Source::stream && !pendingSystem_.empty()) {
    // Provisional lines keep being settled while the stream runs.
    later(-1, [](SessionLogRecorder& self) { self.scheduleDrain(); });
  }
}

void SessionLogRecorder::scheduleDrain() {
  if (drainScheduled_) return;
  drainScheduled_ = true;
  later(1.0, [](SessionLogRecorder& self) { self.drainTee(); });
}

void SessionLogRecorder::writeProvisionally(const std::vector<SystemLogLine>& raw) {
  auto folded = foldFrameworkLines(raw);
  const auto count = static_cast<std::int64_t>(folded.size());
  forOpenFiles(run_, recording_, [&](MergedLogFile& file) {
    if (folded.empty() || file.systemDropped()) return;
    file.systemTotal += count;
    file.appendLive(folded);
  });
  pendingSystem_.insert(pendingSystem_.end(), raw.begin(), raw.end());
  recentSystem_.insert(recentSystem_.end(), std::make_move_iterator(folded.begin()),
                       std::make_move_iterator(folded.end()));
  systemSinceClear_ += count;
}

double SessionLogRecorder::frameworksThrough() const {
  if (source_ == Source::stream) return streamGapFrom_ ? *streamGapFrom_ : now() - 2.0;
  return walkedThrough_;
}

void SessionLogRecorder::settleKnownFrameworkLines() { mergeFrameworkLines({}, nullptr, std::nullopt); }

void SessionLogRecorder::mergeFrameworkLines(const std::vector<SystemLogLine>& lines, const Note& note,
                                             std::optional<double> through) {
  double settle = std::max(systemThrough_, through ? *through : frameworksThrough());
  if (!lines.empty() && lines.back().date > settle) settle = lines.back().date;
  if (lines.empty() && settle <= systemThrough_ && !note) return;

  const auto folded = foldFrameworkLines(lines);
  const double started = uptime();
  const bool hadRun = run_ != nullptr;
  MergedLogFile::MergeResult result;
  if (run_) result = run_->merge(folded, settle, note);
  if (recording_) recording_->file->merge(folded, settle, note);

  systemThrough_ = settle;
  std::erase_if(pendingSystem_, [&](const SystemLogLine& line) { return line.date <= settle; });
  systemSinceClear_ += static_cast<std::int64_t>(folded.size());
  recentSystem_.insert(recentSystem_.end(), folded.begin(), folded.end());
  const double cutoff = now() - 70.0;
  std::erase_if(recentSystem_, [&](const LogLine& line) { return line.date < cutoff; });

  rollSegmentIfFull();
  publishLiveMark();
  if (hadRun && note) {
    TavrelLogSink::emit("Tavrel:sessionlog merged system=%d tail=%d rewrote=%d bytes in %.1fms", folded.size(),
                        result.settled, result.rewrote, (uptime() - started) * 1000.0);
  }
}

void SessionLogRecorder::publishLiveMark() {
  std::optional<Mark> mark;
  if (recording_) mark = Mark{recording_->file->url(), recording_->file->bytesWritten(), recording_->file->settledOffset()};
  std::lock_guard guard(markLock_);
  liveMark_ = std::move(mark);
}

// --- Checkpoints ------------------------------------------------------------------------

void SessionLogRecorder::writeCheckpointLogLine(const std::string& frameworks) {
  TavrelLogSink::emit("Tavrel:sessionlog checkpoint own=%d lines %d bytes since last · drain max %.1fms · frameworks %@",
                      ownLinesSinceCheckpoint_, ownBytesSinceCheckpoint_, drainMsMax_, frameworks);
  ownLinesSinceCheckpoint_ = 0;
  ownBytesSinceCheckpoint_ = 0;
  drainMsMax_ = 0;
}

void SessionLogRecorder::liveCheckpoint() {
  writeCheckpointLogLine("live");
  const auto received = std::exchange(streamReceived_, 0);
  const auto noise = std::exchange(streamNoise_, 0);
  const double through = frameworksThrough();
  mergeFrameworkLines({}, liveNote(received, noise, through), std::nullopt);
}

void SessionLogRecorder::clockTick() {
  drainTee();
  if (source_ == Source::stream) {
    liveCheckpoint();
    return;
  }
  // Walks run at most once per interval, and never more often than once per ten times the
  // last walk's duration.
  std::string status = "started";
  if (walkInFlight_) {
    status = "in flight";
  } else if (lastWalkEnded_) {
    const double dueIn = std::max(lastWalkSeconds_ / 0.1, checkpointInterval) + *lastWalkEnded_ - uptime();
    if (dueIn > 0) {
      const std::array<FormatArg, 2> args{FormatArg(dueIn), FormatArg(lastWalkSeconds_ * 1000.0)};
      status = renderPrintf("not due for %.0fs (last %.0fms)", args);
    }
  }
  writeCheckpointLogLine(status);
  if (status == "started") startWalk("append", std::nullopt, {});
}

void SessionLogRecorder::checkpointNow() {
  drainTee();
  if (source_ == Source::stream) {
    liveCheckpoint();
    return;
  }
  writeCheckpointLogLine(walkInFlight_ ? "after the walk out" : "started");
  requestWalk("append", [] {});
}

}  // namespace tavrel
