// Where the frameworks' lines come from: the live stream, store walks, and the gaps between.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <variant>

#include "core/logging/session_log_recorder.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {
namespace {

struct KeyHash {
  std::size_t operator()(const SessionLogRecorder::Key& key) const {
    return std::hash<std::string>()(key.message) ^ (std::hash<std::uint64_t>()(key.thread) * 0x9E3779B97F4A7C15ULL);
  }
};

constexpr double kSeenLiveTolerance = 0.05;
constexpr double kStreamDeathWindow = 600.0;

}  // namespace

struct SessionLogRecorder::WalkPlan {
  std::string reason;
  std::optional<double> gapFrom;  // set for a gap walk
  double start = 0;
  std::int64_t skip = 0;
  double end = 0;
  double startedUptime = 0;
};

// --- The live stream --------------------------------------------------------------------

bool SessionLogRecorder::attachStream(double gapFrom) {
  const std::uint64_t generation = ++streamGeneration_;
  LogStreamSource::Deliver deliver = [queue = queue_->weak(), weak = weakSelf(), generation](LogStreamSource::Event event) {
    queue.post([weak, generation, event = std::move(event)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      if (auto* lines = std::get_if<LogStreamSource::Lines>(&event)) {
        self->streamLines(generation, std::move(*lines));
      } else {
        self->streamEnded(generation, std::get<LogStreamSource::Ended>(event).reason);
      }
    });
  };
  auto source = env_.makeStream(std::move(deliver));
  std::expected<void, std::error_code> started = std::unexpected(std::make_error_code(std::errc::not_supported));
  if (source) started = source->start();
  if (!started) {
    TavrelLogSink::emit("Tavrel:sessionlog live framework log unavailable — %@; walking the store instead",
                        started.error().message());
    return false;
  }
  stream_ = std::move(source);
  source_ = Source::stream;
  if (!streamGapFrom_) streamGapFrom_ = gapFrom;
  streamAttachedAt_.reset();
  later(2.0, [generation](SessionLogRecorder& self) {
    if (!self.stream_ || self.streamGeneration_ != generation) return;
    self.streamAttachedAt_ = self.now();
    self.fillGap();
  });
  return true;
}

void SessionLogRecorder::streamLines(std::uint64_t generation, LogStreamSource::Lines lines) {
  if (source_ != Source::stream || !stream_ || generation != streamGeneration_) return;
  streamReceived_ += lines.received;
  streamNoise_ += lines.noise;
  streamDelivered_ = true;
  if (!lines.batch.empty()) {
    streamLast_ = lines.batch.back().date;
    streamFresh_.insert(streamFresh_.end(), std::make_move_iterator(lines.batch.begin()),
                        std::make_move_iterator(lines.batch.end()));
  }
  later(-1, [](SessionLogRecorder& self) { self.scheduleDrain(); });
}

void SessionLogRecorder::streamEnded(std::uint64_t generation, const std::string& reason) {
  if (source_ != Source::stream || !stream_ || generation != streamGeneration_) return;
  stream_.reset();
  const double died = uptime();
  std::erase_if(streamDeaths_, [&](double at) { return died - at >= kStreamDeathWindow; });
  streamDeaths_.push_back(died);
  streamAttachedAt_.reset();

  const double gap = streamGapFrom_ ? *streamGapFrom_ : streamLast_ ? *streamLast_ + 0.000001 : systemThrough_;
  streamGapFrom_ = gap;
  if (streamDeaths_.size() <= 2 && streamDelivered_) {
    TavrelLogSink::emit("Tavrel:sessionlog live framework log ended — %@; restarting", reason);
    later(1.0, [gap](SessionLogRecorder& self) {
      if (!self.run_ || self.source_ != Source::stream || self.stream_) return;
      if (!self.attachStream(gap)) self.switchToWalks(gap);
    });
    return;
  }
  TavrelLogSink::emit("Tavrel:sessionlog live framework log ended — %@; walking the store instead", reason);
  switchToWalks(gap);
}

void SessionLogRecorder::switchToWalks(double from) {
  source_ = Source::walk;
  streamGapFrom_.reset();
  walkedThrough_ = systemThrough_;
  systemFrom_ = from;
  systemSkipAtFrom_ = 0;
  if (!walkInFlight_) startWalk("append", std::nullopt, {});
}

void SessionLogRecorder::fillGap() {
  if (source_ != Source::stream || !streamGapFrom_ || !streamAttachedAt_ || walkInFlight_) return;
  startWalk("gap", *streamGapFrom_, {});
}

// --- Store walks ------------------------------------------------------------------------

void SessionLogRecorder::requestWalk(std::string reason, Waiter completion) {
  if (!walkInFlight_) {
    std::vector<Waiter> waiters;
    waiters.push_back(std::move(completion));
    startWalk(std::move(reason), std::nullopt, std::move(waiters));
    return;
  }
  if (!walkAgain_) walkAgain_ = std::move(reason);
  waitersForNext_.push_back(std::move(completion));
}

void SessionLogRecorder::startWalk(std::string reason, std::optional<double> from, std::vector<Waiter> waiters) {
  if (!run_ && !recording_) {
    for (auto& waiter : waiters) waiter();
    return;
  }
  walkInFlight_ = true;
  WalkPlan plan;
  plan.reason = reason;
  plan.gapFrom = from;
  DiagnosticsLogExporter::SliceParameters parameters;
  if (!from) {
    // Resume right after the last settled entry; what is newer than two seconds ago may still
    // be arriving in the store and is only written provisionally.
    plan.start = systemFrom_;
    plan.skip = systemSkipAtFrom_;
    plan.end = now() - 2.0;
  } else {
    plan.start = *from;
    plan.end = now();
    parameters.until = plan.end;
  }
  plan.startedUptime = uptime();
  parameters.from = plan.start;
  parameters.skipAtFrom = plan.skip;
  parameters.includeSystem = true;
  parameters.includeOurs = false;
  parameters.collectLines = true;
  parameters.foldSameMessages = false;
  parameters.label = std::move(reason);

  // The walk keeps the recorder alive until it lands.
  walkQueue_->post([self = shared_from_this(), plan = std::move(plan), parameters = std::move(parameters),
                    waiters = std::move(waiters)]() mutable {
    auto sliced = DiagnosticsLogExporter::slice(*self->env_.store, parameters);
    std::optional<DiagnosticsLogExporter::LogSlice> result;
    if (sliced) result = std::move(*sliced);
    SerialExecutor& queue = *self->queue_;
    queue.post([self = std::move(self), plan = std::move(plan), result = std::move(result),
                waiters = std::move(waiters)]() mutable { self->finishWalk(plan, std::move(result), std::move(waiters)); });
  });
}

void SessionLogRecorder::finishWalk(const WalkPlan& plan, std::optional<DiagnosticsLogExporter::LogSlice> result,
                                    std::vector<Waiter> waiters) {
  walkInFlight_ = false;
  lastWalkEnded_ = uptime();
  lastWalkSeconds_ = *lastWalkEnded_ - plan.startedUptime;
  if (plan.gapFrom) {
    mergeGapWalk(result, *plan.gapFrom, plan.end);
  } else {
    mergeOrdinaryWalk(result, plan.start, plan.skip, plan.end);
  }
  for (auto& waiter : waiters) waiter();
  // A gap walk started by the merge above is out already; the requested walk then follows it.
  if (walkAgain_ && !walkInFlight_) {
    std::string reason = std::move(*walkAgain_);
    walkAgain_.reset();
    startWalk(std::move(reason), std::nullopt, std::exchange(waitersForNext_, {}));
  }
}

std::vector<SystemLogLine> SessionLogRecorder::knownLines() const {
  std::vector<SystemLogLine> known = pendingSystem_;
  known.insert(known.end(), streamFresh_.begin(), streamFresh_.end());
  return known;
}

SessionLogRecorder::Deduplicated SessionLogRecorder::dropLinesSeenLive(const std::vector<SystemLogLine>& walked,
                                                                       const std::vector<SystemLogLine>& known,
                                                                       double through) {
  std::unordered_map<Key, std::vector<double>, KeyHash> dates;
  for (const auto& line : known) {
    if (line.date <= through + kSeenLiveTolerance) dates[Key{line.thread, line.message}].push_back(line.date);
  }
  if (dates.empty()) return {walked, 0};
  Deduplicated out;
  for (const auto& line : walked) {
    const auto entry = dates.find(Key{line.thread, line.message});
    if (entry != dates.end()) {
      auto& list = entry->second;
      const auto match = std::find_if(list.begin(), list.end(), [&](double date) {
        return std::abs(date - line.date) <= kSeenLiveTolerance;
      });
      if (match != list.end()) {
        list.erase(match);  // each known line cancels one walked line
        ++out.dropped;
        continue;
      }
    }
    out.lines.push_back(line);
  }
  return out;
}

void SessionLogRecorder::mergeOrdinaryWalk(const std::optional<DiagnosticsLogExporter::LogSlice>& result,
                                           double start, std::int64_t skippedAtStart, double end) {
  if (!result) {
    // The store could not be read (on many machines it never can): own lines are settled all
    // the same, so that they do not pile up unsettled; the walks keep their position.
    walkedThrough_ = end;
    mergeFrameworkLines({}, nullptr, std::nullopt);
    return;
  }
  const auto& slice = *result;
  auto [lines, dropped] = dropLinesSeenLive(slice.lines, knownLines(), std::numeric_limits<double>::infinity());
  std::vector<SystemLogLine> settled, early;
  for (auto& line : lines) (line.date <= end ? settled : early).push_back(std::move(line));

  // The next walk resumes after the last entry this one returned up to its end, counted among
  // everything the store gave (lines dropped as already written included), so that it neither
  // returns those entries again nor misses a late one with the same stamp.
  std::optional<double> last;
  std::int64_t atLast = 0;
  for (const auto& line : slice.lines) {
    if (line.date > end) continue;
    if (last == line.date) {
      ++atLast;
    } else {
      last = line.date;
      atLast = 1;
    }
  }
  if (last) {
    if (*last == start) atLast += skippedAtStart;  // entries at `from` this walk passed over
    systemFrom_ = *last;
    systemSkipAtFrom_ = atLast;
  } else {
    systemFrom_ = end;
    systemSkipAtFrom_ = 0;
  }

  if (!early.empty()) writeProvisionally(early);
  walkedThrough_ = end;
  mergeFrameworkLines(settled, walkNote(slice, dropped, start, end), std::nullopt);
}

void SessionLogRecorder::mergeGapWalk(const std::optional<DiagnosticsLogExporter::LogSlice>& result, double from,
                                      double end) {
  if (source_ != Source::stream) {
    mergeOrdinaryWalk(result, from, 0, end);
    return;
  }
  Deduplicated remaining;
  if (result) remaining = dropLinesSeenLive(result->lines, knownLines(), end);
  if (streamAttachedAt_ && *streamAttachedAt_ <= end && stream_) {
    streamGapFrom_.reset();  // the stream has covered everything since
  } else {
    streamGapFrom_ = end;
  }
  // A store that cannot be read leaves the gap's lines lost, but not the own lines unsettled.
  mergeFrameworkLines(remaining.lines, result ? gapNote(*result, remaining.dropped, from, end) : nullptr, end);
  fillGap();
}

}  // namespace tavrel
