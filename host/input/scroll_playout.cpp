#include "host/input/scroll_playout.h"

#include <algorithm>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

std::shared_ptr<ScrollPlayout> ScrollPlayout::make(Executor& queue, Post post, Log log) {
  return std::shared_ptr<ScrollPlayout>(new ScrollPlayout(queue, std::move(post), std::move(log)));
}

ScrollPlayout::ScrollPlayout(Executor& queue, Post post, Log log)
    : queue_(queue), post_(std::move(post)), log_(std::move(log)) {}

ScrollPlayout::~ScrollPlayout() { timer_.cancel(); }

void ScrollPlayout::enqueue(std::int32_t wheel1, std::int32_t wheel2, std::int64_t scrollPhase,
                            std::int64_t momentumPhase, std::uint32_t clientMillis, bool endsGesture, Point location,
                            double arrivedAt) {
  requireOn(queue_);
  if (!gestureOpen_) {
    gestureOpen_ = true;
    gestureStartedAt_ = arrivedAt;
    bridgedHoles_ = stalledHoles_ = 0;
    stalledMs_ = maxLatenessMs_ = 0;
    postedX_ = postedY_ = 0;
    postedEvents_ = 0;
  }
  // The client's counter may wrap and may step back: the difference is read as signed.
  double clientTime = 0;
  if (clientClock_) {
    const auto step = static_cast<std::int32_t>(clientMillis - clientClock_->raw);
    clientTime = clientClock_->seconds + step / 1000.0;
  }
  clientClock_ = ClientClock{clientMillis, clientTime};

  offsetSamples_.push_back({arrivedAt, arrivedAt - clientTime});
  std::erase_if(offsetSamples_, [arrivedAt](const OffsetSample& s) { return arrivedAt - s.at > 2.0; });
  clockOffset_ = offsetSamples_.front().offset;
  for (const auto& s : offsetSamples_) clockOffset_ = std::min(clockOffset_, s.offset);

  const double expected = clientTime + clockOffset_;
  maxLatenessMs_ = std::max(maxLatenessMs_, (arrivedAt - expected) * 1000);
  const double t = now();
  double due = expected + delay_;
  const bool late = t - due > 0.001;
  const bool afterHole = lastArrivalAt_ > 0 && arrivedAt - lastArrivalAt_ >= 0.04;
  if (late) {
    stalledMs_ += (t - due) * 1000;
    if (afterHole) ++stalledHoles_;
    delay_ = std::min(delay_ + (t - due) + 0.008, maximumDelay);
    lastStallAt_ = t;
    due = expected + delay_;
  } else if (afterHole) {
    ++bridgedHoles_;
  }
  lastArrivalAt_ = arrivedAt;
  const double dueAt = std::max({due, t, lastDueAt_});
  lastDueAt_ = dueAt;
  pending_.push_back(Pending{dueAt, wheel1, wheel2, scrollPhase, momentumPhase, location, endsGesture});
  pump(t);
}

void ScrollPlayout::pump(double t) {
  if (pending_.empty()) {
    timer_.cancel();
    timerArmed_ = false;
    if (!gestureOpen_ && delay_ > initialDelay && t - lastStallAt_ > 4) {
      delay_ = std::max(delay_ - 0.008, initialDelay);
    }
    return;
  }
  // One timer, re-armed for the earliest step.
  timer_.cancel();
  std::weak_ptr<ScrollPlayout> weak = weak_from_this();
  timer_ = queue_.postAfter(std::max(pending_.front().dueAt - t, 0.0), [weak] {
    if (auto self = weak.lock()) self->fire();
  });
  timerArmed_ = true;
}

void ScrollPlayout::fire() {
  const double t = now();
  timerArmed_ = false;
  while (!pending_.empty() && pending_.front().dueAt <= t + 0.0005) {
    Pending step = pending_.front();
    pending_.erase(pending_.begin());
    post_(step.wheel1, step.wheel2, step.scrollPhase, step.momentumPhase, step.location);
    postedX_ += step.wheel2;
    postedY_ += step.wheel1;
    ++postedEvents_;
    if (step.endsGesture) reportGestureEnd(t);
  }
  pump(t);
}

void ScrollPlayout::reportGestureEnd(double t) {
  const std::array<FormatArg, 9> args{FormatArg(postedX_), FormatArg(postedY_), FormatArg(postedEvents_),
                                      FormatArg((t - gestureStartedAt_) * 1000), FormatArg(delay_ * 1000),
                                      FormatArg(maxLatenessMs_), FormatArg(bridgedHoles_), FormatArg(stalledHoles_),
                                      FormatArg(stalledMs_)};
  if (log_) {
    log_(TavrelLogSink::render("TavrelMac:scrollPace END posted=(%lld,%lld) n=%d ms=%.0f delay=%.0f late=%.0f "
                               "bridged=%d stalled=%d stalledMs=%.0f",
                               args));
  }
  gestureOpen_ = false;
}

void ScrollPlayout::stop() {
  requireOn(queue_);
  timer_.cancel();
  timerArmed_ = false;
  auto steps = std::exchange(pending_, {});
  for (const auto& step : steps) post_(step.wheel1, step.wheel2, step.scrollPhase, step.momentumPhase, step.location);
  gestureOpen_ = false;
}

}  // namespace tavrel
