#include "core/models/local_cursor_ledger.h"

#include <algorithm>

namespace tavrel {

LocalCursorLedger::LocalCursorLedger(std::int64_t limit) : limit_(std::max<std::int64_t>(limit, 1)) {}

std::uint32_t LocalCursorLedger::nextSequence() {
  ++sequence_;
  if (sequence_ == 0) sequence_ = 1;
  return sequence_;
}

void LocalCursorLedger::noteSent(std::uint32_t sequence, std::optional<Point> estimate, bool absolute) {
  if (sequence == 0) return;
  entries_.push_back({sequence, lastSentEstimate_, absolute});
  while (pendingCount() > limit_) entries_.pop_front();
  lastSentEstimate_ = estimate;
}

std::optional<Point> LocalCursorLedger::reconcile(Point reported, std::uint32_t ack,
                                                  std::optional<Point> currentEstimate) {
  // Plain unsigned comparison, as the host acknowledges: entries noted just before the
  // sequence wraps (once every four billion messages) linger until the limit trims them.
  std::erase_if(entries_, [ack](const Sent& entry) { return entry.sequence <= ack; });
  if (std::ranges::any_of(entries_, &Sent::absolute)) return std::nullopt;

  Point result = reported;
  if (currentEstimate) {
    if (!entries_.empty() && entries_.front().before) {
      const Point& before = *entries_.front().before;
      result = {reported.x + (currentEstimate->x - before.x), reported.y + (currentEstimate->y - before.y)};
    }
    const Point shift{result.x - currentEstimate->x, result.y - currentEstimate->y};
    for (Sent& entry : entries_) {
      if (entry.before) *entry.before = {entry.before->x + shift.x, entry.before->y + shift.y};
    }
  }
  lastSentEstimate_ = result;
  return result;
}

void LocalCursorLedger::reset() {
  entries_.clear();
  lastSentEstimate_.reset();
}

}  // namespace tavrel
