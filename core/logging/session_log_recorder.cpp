// The recorder object, its life, the session log's span and the run log's segments.
#include "core/logging/session_log_recorder.h"

#include <algorithm>

#include "base/check.h"
#include "core/logging/log_date_format.h"
#include "core/logging/tavrel_log_sink.h"
#include "platform/storage/storage_paths.h"
#include "platform/storage/user_defaults.h"

namespace tavrel {
namespace fs = std::filesystem;
namespace {

struct CurrentBox {
  std::mutex lock;
  std::shared_ptr<SessionLogRecorder> recorder;
};

CurrentBox& currentBox() {
  static CurrentBox* box = new CurrentBox();  // holds the host's recorder to process exit
  return *box;
}

}  // namespace

SessionLogRecorder::SessionLogRecorder(std::string appLabel, std::string fileTag, bool checkpointsOnAClock,
                                       Environment environment)
    : appLabel_(std::move(appLabel)),
      fileTag_(std::move(fileTag)),
      checkpointsOnAClock_(checkpointsOnAClock),
      env_(std::move(environment)),
      folders_(env_.folders ? *env_.folders : SessionLogFolders::standard()) {
  TAVREL_CHECK(env_.queues, "a recorder needs a queue factory");
  queue_ = env_.queues->makeQueue("quolm.tavrel.sessionlog." + fileTag_);
  walkQueue_ = env_.queues->makeQueue("quolm.tavrel.logslice");
  const Clock* clock = &queue_->clock();
  if (!env_.sessionMarker) {
    env_.sessionMarker = [clock] {
      UserDefaults defaults;
      return DiagnosticsLogExporter::sessionMarker(defaults, *clock);
    };
  }
  if (!env_.readRing) env_.readRing = [](std::uint64_t after, double since) { return TavrelLogTee::read(after, since); };
  if (!env_.setRingWake) env_.setRingWake = [](TavrelLogTee::Wake wake) { TavrelLogTee::setWake(std::move(wake)); };
  if (!env_.streamAvailable) env_.streamAvailable = [] { return LogStreamSource::isAvailable(); };
  if (!env_.makeStream) {
    env_.makeStream = [](LogStreamSource::Deliver deliver) {
      return LogStreamSource::make(std::move(deliver), LogStreamSource::configuredTool().value_or(fs::path()));
    };
  }
  if (!env_.store) env_.store = &LogStore::standard();
  if (!env_.temporaryDirectory) env_.temporaryDirectory = [] { return StoragePaths::temporary(); };

  runStarted_ = now();
  runWindowStart_ = env_.sessionMarker() - 1.0;
  systemThrough_ = runWindowStart_;
  systemFrom_ = runWindowStart_;
  walkedThrough_ = runWindowStart_;
}

SessionLogRecorder::~SessionLogRecorder() = default;

std::shared_ptr<SessionLogRecorder> SessionLogRecorder::make(std::string appLabel, std::string fileTag,
                                                             bool checkpointsOnAClock, Environment environment) {
  const bool registers = environment.registersAsCurrent;
  auto recorder = std::make_shared<SessionLogRecorder>(std::move(appLabel), std::move(fileTag), checkpointsOnAClock,
                                                       std::move(environment));
  if (registers) {
    auto& box = currentBox();
    std::lock_guard guard(box.lock);
    if (!box.recorder) box.recorder = recorder;
  }
  recorder->later(-1, [](SessionLogRecorder& self) { self.start(); });
  return recorder;
}

std::shared_ptr<SessionLogRecorder> SessionLogRecorder::current() {
  auto& box = currentBox();
  std::lock_guard guard(box.lock);
  return box.recorder;
}

void SessionLogRecorder::noteLogCleared() {
  if (auto recorder = current()) {
    recorder->later(-1, [](SessionLogRecorder& self) {
      self.oursSinceClear_ = 0;
      self.systemSinceClear_ = 0;
    });
  }
}

double SessionLogRecorder::now() const { return queue_->clock().wallNow(); }
double SessionLogRecorder::uptime() const { return queue_->clock().monotonicNow(); }

void SessionLogRecorder::later(double seconds, std::move_only_function<void(SessionLogRecorder&)> body) {
  auto task = [weak = weakSelf(), body = std::move(body)]() mutable {
    if (auto self = weak.lock()) body(*self);
  };
  if (seconds < 0) {
    queue_->post(std::move(task));
  } else {
    (void)queue_->postAfter(seconds, std::move(task));
  }
}

// --- Public entry points ----------------------------------------------------------------

void SessionLogRecorder::noteActiveSessions(int count, std::string deviceLabel) {
  later(-1, [count, label = std::move(deviceLabel)](SessionLogRecorder& self) { self.applyActiveSessions(count, label); });
}

void SessionLogRecorder::flushAndEnd() {
  requireOff(*queue_);  // flushAndEnd waits for the recorder's queue
  queue_->sync([this] { endRun(); });
}

void SessionLogRecorder::checkpoint() {
  later(-1, [](SessionLogRecorder& self) { self.checkpointNow(); });
}

// --- Start and end ----------------------------------------------------------------------

void SessionLogRecorder::start() {
  const auto runs = folders_.subdirectory("Runs");
  if (!runs) return;
  // Before this launch's own run log exists, the newest one is the previous launch's.
  const auto earlier = SessionLogFolders::runLogFiles(fileTag_, *runs);
  if (!earlier.empty() && !SessionLogFolders::endedCleanly(earlier.back())) previousRun_ = earlier.back();
  openRunSegment({}, std::nullopt);

  env_.setRingWake([weak = weakSelf(), queue = queue_->weak()] {
    // Runs on whichever thread logged; it only hands the work to the queue.
    queue.post([weak] {
      if (auto self = weak.lock()) self->scheduleDrain();
    });
  });
  drainTee();

  source_ = env_.streamAvailable() && attachStream(runWindowStart_) ? Source::stream : Source::walk;

  if (checkpointsOnAClock_) {
    timer_ = std::make_unique<RepeatingTimer>(*queue_);
    timer_->schedule(checkpointInterval, checkpointInterval, [weak = weakSelf()] {
      if (auto self = weak.lock()) self->clockTick();
    });
  }
}

void SessionLogRecorder::endRun() {
  spanLinger_.cancel();
  spanLinger_ = {};
  activeSessions_ = 0;
  closing_ = false;
  ++closeGeneration_;

  drainTee();
  if (source_ == Source::stream) mergeFrameworkLines({}, nullptr, now());
  endSessionLog(true);
  if (run_) {
    run_->close(closingLine("run ended", true, run_->ourTotal, run_->systemTotal));
    run_.reset();
  }

  timer_.reset();
  env_.setRingWake(nullptr);
  if (stream_) {
    stream_->stop();
    stream_.reset();
  }
  walkAgain_.reset();
  auto waiters = std::exchange(waitersForNext_, {});
  for (auto& waiter : waiters) waiter();
  publishLiveMark();
}

// --- The session log's span -------------------------------------------------------------

void SessionLogRecorder::applyActiveSessions(int count, const std::string& deviceLabel) {
  const int old = activeSessions_;
  activeSessions_ = std::max(count, 0);
  if (old == 0 && count > 0) {
    spanLinger_.cancel();
    spanLinger_ = {};
    if (closing_) {
      // The waiting close finds another generation and leaves the log open.
      closing_ = false;
      ++closeGeneration_;
    }
    openSessionLog(deviceLabel);
  } else if (count <= 0 && old > 0) {
    lingerBeforeClosing();
  }
}

std::string SessionLogRecorder::sessionHeader(const std::string& deviceLabel, double startedAt,
                                              double windowStart) const {
  return "Tavrel session log — " + appLabel_ + " — " + deviceLabel + " — " + env_.version + " (" + env_.build +
         ")\n" + "Session began " + LogDateFormat::standardDescription(startedAt) + " — log from " +
         LogDateFormat::standardDescription(windowStart) + "\n" +
         "Tavrel's own lines are written as they are logged; the frameworks' are merged in by date, so the newest "
         "lines may be Tavrel's alone.\n\n";
}

void SessionLogRecorder::openSessionLog(const std::string& deviceLabel) {
  if (recording_) return;  // still lingering or closing: the same log continues
  const auto dir = folders_.sessionLogsDirectory();
  if (!dir) return;
  const double startedAt = now();
  const double windowStart = std::max(startedAt - 60.0, env_.sessionMarker());
  const fs::path url = *dir / SessionLogFolders::sessionLogFileName(fileTag_, deviceLabel, startedAt);
  auto created = MergedLogFile::create(url, sessionHeader(deviceLabel, startedAt, windowStart), windowStart,
                                       kSessionLogSystemBudget);
  if (!created) return;
  std::shared_ptr<MergedLogFile> file = std::move(*created);

  drainTee();
  // Back-fill what the run log already holds of the window; newer lines reach both files with
  // the next drain.
  std::vector<LogLine> own;
  for (const auto& line : env_.readRing(0, windowStart).lines) {
    if (line.seq <= teeCursor_) own.push_back(LogLine::own(line.date, line.text));
  }
  if (!own.empty()) {
    file->ourTotal += static_cast<std::int64_t>(own.size());
    file->appendLive(own);
  }
  std::vector<LogLine> system;
  for (const auto& line : recentSystem_) {
    if (line.date >= windowStart) system.push_back(line);
  }
  if (!system.empty() && !file->systemDropped()) {
    file->systemTotal += static_cast<std::int64_t>(system.size());
    file->appendLive(system);
  }
  file->merge({}, systemThrough_);

  recording_ = Recording{++spanSerial_, file, startedAt, windowStart};
  publishLiveMark();
  folders_.pruneSessionLogs(fileTag_);
}

void SessionLogRecorder::lingerBeforeClosing() {
  if (!recording_) return;
  spanLinger_.cancel();
  spanLinger_ = queue_->postAfter(lingerSeconds, [weak = weakSelf()] {
    auto self = weak.lock();
    if (!self) return;
    self->spanLinger_ = {};
    if (self->activeSessions_ == 0) self->closeSessionLog();
  });
}

void SessionLogRecorder::closeSessionLog() {
  if (!recording_ || closing_) return;
  closing_ = true;
  const std::int64_t generation = ++closeGeneration_;
  drainTee();
  if (source_ == Source::walk) {
    requestWalk("close", [weak = weakSelf(), generation] {
      if (auto self = weak.lock()) self->finishClose(generation);
    });
  } else {
    // Time for the live stream to deliver the last lines.
    later(2.5, [generation](SessionLogRecorder& self) { self.finishClose(generation); });
  }
}

void SessionLogRecorder::finishClose(std::int64_t generation) {
  later(-1, [generation](SessionLogRecorder& self) {
    if (!self.closing_ || generation != self.closeGeneration_) return;  // a new session or the end took over
    self.closing_ = false;
    self.drainTee();
    self.endSessionLog(false);
  });
}

void SessionLogRecorder::endSessionLog(bool quitting) {
  if (!recording_) return;
  auto& file = *recording_->file;
  file.close(closingLine("session ended", quitting, file.ourTotal, file.systemTotal));
  recording_.reset();
  publishLiveMark();
  folders_.pruneSessionLogs(fileTag_);
}

std::string SessionLogRecorder::closingLine(std::string_view event, bool quitting, std::int64_t ours,
                                            std::int64_t system) const {
  return "—— " + std::string(event) + " " + LogDateFormat::clock(now()) + (quitting ? " (the app was quitting)" : "") +
         " · Tavrel entries " + std::to_string(ours) + " · system " + std::to_string(system) + " · system to " +
         LogDateFormat::fullStamp(systemThrough_) + " ——\n";
}

// --- Run-log segments -------------------------------------------------------------------

std::string SessionLogRecorder::runHeader(std::size_t segment, const std::optional<fs::path>& continuing) const {
  std::string header = "Tavrel run log — " + appLabel_ + " — " + env_.version + " (" + env_.build + ")\n";
  header += "Launched " + LogDateFormat::standardDescription(runStarted_) + " — segment " + std::to_string(segment);
  if (continuing) header += ", continuing " + continuing->filename().string();
  header +=
      "\nEverything this process logged. Tavrel's own lines are written as they are logged; the frameworks' are "
      "merged in by date, so the newest lines may be Tavrel's alone.\n\n";
  return header;
}

void SessionLogRecorder::openRunSegment(std::vector<LogLine> carried, std::optional<fs::path> continuing) {
  const auto runs = folders_.subdirectory("Runs");
  if (!runs) return;
  const double opened = now();
  const std::size_t segment = runSegments_.size() + 1;
  fs::path url = *runs / SessionLogFolders::runLogFileName(fileTag_, opened);
  // A second segment within the same second takes its number; a number that is taken too (by
  // another launch in that second) moves on rather than overwriting that file.
  std::error_code error;
  for (int number = static_cast<int>(segment); fs::exists(url, error); ++number) {
    url = *runs / SessionLogFolders::runLogFileName(fileTag_, opened, number);
  }
  auto created = MergedLogFile::create(url, runHeader(segment, continuing), continuing ? opened : runWindowStart_);
  if (!created) return;
  std::shared_ptr<MergedLogFile> file = std::move(*created);
  if (!carried.empty()) {
    // They stay unsettled here, so later merges still place the frameworks' lines among them.
    file->ourTotal += static_cast<std::int64_t>(carried.size());
    file->appendLive(carried);
  }
  run_ = file;
  runSegments_.push_back(file);

  auto listed = SessionLogFolders::runLogFiles(fileTag_, *runs);
  if (listed.size() > keptRunLogs) {
    const std::size_t excess = listed.size() - keptRunLogs;
    for (std::size_t i = 0; i < excess; ++i) {
      if (listed[i] != url) fs::remove(listed[i], error);
    }
  }
}

void SessionLogRecorder::rollSegmentIfFull() {
  if (!run_ || run_->bytesWritten() <= segmentLimit) return;
  // The unsettled tail moves on to the next segment. When it is most of the segment (own lines
  // pile up unsettled between store walks), carrying it would leave this segment empty and the
  // next one full at once, rolling again at every drain; it is settled here instead.
  if (const auto& tail = run_->tail();
      !tail.empty() && run_->bytesWritten() - run_->settledOffset() > segmentLimit / 2) {
    double newest = tail.front().date;
    for (const auto& line : tail) newest = std::max(newest, line.date);
    run_->merge({}, newest);
  }
  const std::string closing = "—— continued in the next segment (" + LogDateFormat::fileStamp(now()) + ") ——\n";
  auto carried = run_->closeReturningTail(closing);
  const fs::path previous = run_->url();
  // When the next segment cannot be made the run goes on without a run log: the old one is
  // closed and must not be written again.
  run_.reset();
  openRunSegment(std::move(carried), previous);
}

std::string SessionLogRecorder::checkpointLine(std::int64_t ours, std::int64_t system, const std::string& middle) const {
  return "—— checkpoint " + LogDateFormat::clock(now()) + " · Tavrel entries " + std::to_string(ours) + " · system " +
         std::to_string(system) + middle + " ——\n";
}

SessionLogRecorder::Note SessionLogRecorder::liveNote(std::int64_t received, std::int64_t noise, double through) const {
  const std::string middle = " · live: received=" + std::to_string(received) + " noise=" + std::to_string(noise) +
                             " system to " + LogDateFormat::fullStamp(through);
  return [this, middle](std::int64_t ours, std::int64_t system) { return checkpointLine(ours, system, middle); };
}

SessionLogRecorder::Note SessionLogRecorder::walkNote(const DiagnosticsLogExporter::LogSlice& slice,
                                                      std::int64_t dropped, double from, double end) const {
  const std::string middle = " · scanned=" + std::to_string(slice.scanned) + " inWindow=" +
                             std::to_string(slice.inWindow) + " kept=" + std::to_string(slice.systemCount) +
                             " twice=" + std::to_string(dropped + slice.twice) + " from=" +
                             LogDateFormat::fullStamp(from) + " system to " + LogDateFormat::fullStamp(end);
  return [this, middle](std::int64_t ours, std::int64_t system) { return checkpointLine(ours, system, middle); };
}

SessionLogRecorder::Note SessionLogRecorder::gapNote(const DiagnosticsLogExporter::LogSlice& slice,
                                                     std::int64_t dropped, double from, double end) const {
  const std::string middle = " · read from the store for " + LogDateFormat::fullStamp(from) + " – " +
                             LogDateFormat::fullStamp(end) + ", the live log after:" + " scanned=" +
                             std::to_string(slice.scanned) + " kept=" + std::to_string(slice.systemCount) +
                             " twice=" + std::to_string(dropped + slice.twice);
  return [this, middle](std::int64_t ours, std::int64_t system) { return checkpointLine(ours, system, middle); };
}

}  // namespace tavrel
