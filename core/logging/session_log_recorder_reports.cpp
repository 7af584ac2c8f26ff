// Reading the logs while the program runs: marks, reports, trimmed copies and snapshots.

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/check.h"
#include "base/printf_format.h"
#include "base/uuid.h"
#include "core/logging/log_date_format.h"
#include "core/logging/session_log_recorder.h"
#include "core/logging/tavrel_log_sink.h"
#include "platform/storage/atomic_file.h"
#include "platform/storage/storage_file.h"
#include "platform/storage/storage_paths.h"

namespace tavrel {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kReportFolderPrefix = "sessionlog-report-";
// A trimmed copy is sent within moments; its folder is removed when a later request finds it
// older than this.
constexpr auto kReportFolderLifetime = std::chrono::hours(1);

std::string makeUuid() { return Uuid::random().uuidString(); }

std::optional<std::string> readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

void pruneReportFolders(const fs::path& temporary) {
  std::error_code error;
  const auto cutoff = fs::file_time_type::clock::now() - kReportFolderLifetime;
  for (fs::directory_iterator it(temporary, error), end; !error && it != end; it.increment(error)) {
    if (!it->path().filename().string().starts_with(kReportFolderPrefix)) continue;
    std::error_code timeError;
    const auto modified = it->last_write_time(timeError);
    if (!timeError && modified < cutoff) fs::remove_all(it->path(), timeError);
  }
}

// Answers a blocking caller once; a callback dropped unanswered (its queue went away) answers
// the fallback, so the caller never waits for ever.
template <class T>
class Rendezvous {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    void set(T v) {
      std::lock_guard guard(mutex);
      if (!value) value = std::move(v);
      ready.notify_all();
    }
  };
  struct Guard {
    std::shared_ptr<State> state;
    T fallback;
    bool answered = false;
    ~Guard() {
      if (!answered) state->set(std::move(fallback));
    }
  };

 public:
  std::move_only_function<void(T)> callback(T fallback) {
    auto guard = std::make_unique<Guard>(Guard{state_, std::move(fallback)});
    return [guard = std::move(guard)](T value) mutable {
      guard->answered = true;
      guard->state->set(std::move(value));
    };
  }
  T wait() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->value.has_value(); });
    return std::move(*state_->value);
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The report's wait: answered once, by the walk landing or by the time limit.
struct ReportWait {
  std::move_only_function<void(std::string)> done;
  TimerHandle limit;
  bool settled = false;
  void settle(std::string note) {
    if (settled) return;
    settled = true;
    limit.cancel();
    done(std::move(note));
  }
};

}  // namespace

std::optional<SessionLogRecorder::Mark> SessionLogRecorder::mark() const {
  std::lock_guard guard(markLock_);
  return liveMark_;
}

std::optional<fs::path> SessionLogRecorder::liveLogFile() const {
  auto current = mark();
  if (!current) return std::nullopt;
  return current->url;
}

std::vector<fs::path> SessionLogRecorder::storedLogFiles() const { return folders_.sessionLogFiles(fileTag_); }

void SessionLogRecorder::catchUpForReport(std::move_only_function<void(std::string)> done) {
  later(-1, [done = std::move(done)](SessionLogRecorder& self) mutable {
    if (self.source_ != Source::walk || (!self.run_ && !self.recording_)) {
      done("live");
      return;
    }
    const bool shouldWait = !self.lastWalkEnded_ || self.lastWalkSeconds_ <= reportWaitLimit;
    const double lastSeconds = self.lastWalkSeconds_;
    auto wait = std::make_shared<ReportWait>();
    // The answer runs as a task of its own, not inside the walk's completion.
    wait->done = [weak = self.weakSelf(), done = std::move(done)](std::string note) mutable {
      auto recorder = weak.lock();
      if (!recorder) return;
      recorder->later(-1, [done = std::move(done), note = std::move(note)](SessionLogRecorder&) mutable {
        done(std::move(note));
      });
    };
    self.requestWalk("report", [wait] { wait->settle("walked"); });
    if (shouldWait) {
      wait->limit = self.queue_->postAfter(reportWaitLimit, [wait] {
        wait->settle("walk still out at the limit — it lands in the files later");
      });
    } else {
      const std::array<FormatArg, 1> args{FormatArg(lastSeconds)};
      wait->settle(renderPrintf("walk started, not waited for — the last took %.0fs", args));
    }
  });
}

std::optional<fs::path> SessionLogRecorder::bringUpToDate(double started, double waited, const std::string& note) {
  if (!recording_) return std::nullopt;
  drainTee();
  if (source_ == Source::stream) settleKnownFrameworkLines();
  TavrelLogSink::emit("Tavrel:report own log brought up to date — waitMs=%.0f (%@) workMs=%.1f system to %@",
                      (waited - started) * 1000.0, note, (uptime() - waited) * 1000.0,
                      LogDateFormat::fullStamp(systemThrough_));
  return recording_->file->url();
}

void SessionLogRecorder::currentSessionLog(std::move_only_function<void(std::optional<fs::path>)> done) {
  const double started = uptime();
  catchUpForReport([weak = weakSelf(), started, done = std::move(done)](std::string note) mutable {
    auto self = weak.lock();
    if (!self) return;
    const double waited = self->uptime();
    done(self->bringUpToDate(started, waited, note));
  });
}

void SessionLogRecorder::currentSessionLog(std::optional<Mark> mark,
                                           std::move_only_function<void(std::optional<fs::path>)> done) {
  currentSessionLog([weak = weakSelf(), mark = std::move(mark), done = std::move(done)](std::optional<fs::path> url) mutable {
    auto self = weak.lock();
    if (!self || !url || !mark) {
      done(std::move(url));
      return;
    }
    done(self->trimmedForDevice(*url, *mark));
  });
}

void SessionLogRecorder::retainedLogs(std::move_only_function<void(std::vector<fs::path>)> done) {
  catchUpForReport([weak = weakSelf(), done = std::move(done)](std::string) mutable {
    auto self = weak.lock();
    if (!self) return;
    done(self->flushedSessionFiles());
  });
}

std::vector<fs::path> SessionLogRecorder::flushedSessionFiles() {
  drainTee();
  if (source_ == Source::stream) settleKnownFrameworkLines();
  return folders_.sessionLogFiles(fileTag_);
}

std::string SessionLogRecorder::catchUpForReport() {
  requireOff(*queue_);
  Rendezvous<std::string> answer;
  catchUpForReport(answer.callback("live"));
  return answer.wait();
}

std::optional<fs::path> SessionLogRecorder::currentSessionLog() {
  requireOff(*queue_);
  Rendezvous<std::optional<fs::path>> answer;
  currentSessionLog(answer.callback(std::nullopt));
  return answer.wait();
}

std::optional<fs::path> SessionLogRecorder::currentSessionLog(std::optional<Mark> mark) {
  requireOff(*queue_);
  Rendezvous<std::optional<fs::path>> answer;
  currentSessionLog(std::move(mark), answer.callback(std::nullopt));
  return answer.wait();
}

std::vector<fs::path> SessionLogRecorder::retainedLogs() {
  requireOff(*queue_);
  Rendezvous<std::vector<fs::path>> answer;
  retainedLogs(answer.callback({}));
  return answer.wait();
}

std::optional<fs::path> SessionLogRecorder::previousRunLog() {
  return queue_->sync([this] { return previousRun_; });
}

std::optional<std::string> SessionLogRecorder::trimmed(std::string_view log, std::int64_t offset) {
  if (offset <= 0 || offset >= static_cast<std::int64_t>(log.size())) return std::nullopt;
  const auto blank = log.find("\n\n");
  if (blank == std::string_view::npos) return std::nullopt;
  const std::size_t headerEnd = blank + 2;
  const auto at = static_cast<std::size_t>(offset);
  if (headerEnd >= at) return std::nullopt;
  // Only whole lines remain: the cut goes back to the start of the line the offset falls in.
  const auto lastFeed = log.rfind('\n', at - 1);
  if (lastFeed == std::string_view::npos || lastFeed < headerEnd) return std::nullopt;
  const std::size_t cut = lastFeed + 1;
  if (headerEnd >= cut) return std::nullopt;
  std::string out(log.substr(0, headerEnd));
  out += "—— trimmed: " + std::to_string(cut - headerEnd) + " earlier bytes, covering other devices' time" +
         " on this Mac before this one connected. This Mac's own Report a Problem sends the" + " whole span ——\n";
  out += log.substr(cut);
  return out;
}

std::optional<fs::path> SessionLogRecorder::trimmedForDevice(const fs::path& url, const Mark& mark) const {
  if (mark.url != url || mark.offset <= 0) return url;
  const auto bytes = readWhole(url);
  if (!bytes) return url;
  const auto copy = trimmed(*bytes, mark.offset);
  if (!copy) return url;

  // Each request gets a folder of its own: two devices asking at once must not share a file.
  const fs::path temporary = env_.temporaryDirectory();
  pruneReportFolders(temporary);
  const fs::path folder = temporary / (std::string(kReportFolderPrefix) + makeUuid());
  if (!StoragePaths::ensureDirectory(folder, 0700)) return url;
  const fs::path destination = folder / url.filename();
  const ByteView view(reinterpret_cast<const std::uint8_t*>(copy->data()), copy->size());
  if (!AtomicFile::write(destination, view)) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return url;
  }
  TavrelLogSink::emit("Tavrel:report trimmed the session log to this device — kept %d of %d bytes", copy->size(),
                      bytes->size());
  return destination;
}

std::optional<SessionLogRecorder::LiveSnapshot> SessionLogRecorder::liveLogSnapshot() const {
  const auto current = mark();
  if (!current || current->offset < 1) return std::nullopt;
  const fs::path copy = env_.temporaryDirectory() / ("sessionlog-" + makeUuid() + ".log");
  std::error_code error;
  auto discard = [&] {
    std::error_code ignored;
    fs::remove(copy, ignored);
    return std::nullopt;
  };
  if (!fs::copy_file(current->url, copy, fs::copy_options::overwrite_existing, error)) return discard();

  auto file = StorageFile::openForUpdate(copy);
  if (!file) return discard();
  const std::int64_t span = std::min<std::int64_t>(current->offset, 65'536);
  std::string tail(static_cast<std::size_t>(span), '\0');
  const auto got = file->readAt(current->offset - span, std::span(tail));
  if (!got) {
    *file = StorageFile();
    return discard();
  }
  tail.resize(*got);
  std::int64_t cut = current->offset;
  if (!tail.empty() && tail.back() != '\n') {
    if (const auto feed = tail.rfind('\n'); feed != std::string::npos) {
      cut = current->offset - span + static_cast<std::int64_t>(feed) + 1;
    }
  }
  if (!file->truncate(cut)) {
    *file = StorageFile();
    return discard();
  }
  *file = StorageFile();
  return LiveSnapshot{copy, current->url, std::min(cut, current->settled)};
}

}  // namespace tavrel
