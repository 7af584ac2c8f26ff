#include "core/logging/tavrel_log_tee.h"

#include "base/clock.h"

namespace tavrel {

void TavrelLogTee::State::append(std::string text, double now) {
  const double cutoff = now - maxAge;
  Wake toCall;
  {
    std::lock_guard guard(lock_);
    lines_.push_back(Line{nextSeq_++, now, std::move(text)});
    while (head_ < lines_.size() && lines_[head_].date < cutoff) ++head_;
    // The count cap ages out the oldest lines the same way, so the reader sees them as missed.
    if (lines_.size() - head_ > lineLimit_) head_ = lines_.size() - lineLimit_;
    if (head_ > 256 && lines_.size() < 2 * head_) {
      lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    if (wake_ && !wakePending_) {
      wakePending_ = true;
      toCall = wake_;
    }
  }
  if (toCall) toCall();
}

TavrelLogTee::ReadResult TavrelLogTee::State::read(std::uint64_t cursor, double since) {
  std::lock_guard guard(lock_);
  wakePending_ = false;
  ReadResult result;
  if (head_ == lines_.size()) return result;
  const std::uint64_t first = lines_[head_].seq;
  if (cursor != 0 && cursor + 1 < first) result.missed = static_cast<std::int64_t>(first - cursor - 1);
  std::size_t start = head_;
  if (cursor >= first) {
    const std::uint64_t offset = cursor - first + 1;
    start = offset >= lines_.size() - head_ ? lines_.size() : head_ + static_cast<std::size_t>(offset);
  }
  for (std::size_t i = start; i < lines_.size(); ++i) {
    if (lines_[i].date >= since) result.lines.push_back(lines_[i]);
  }
  return result;
}

void TavrelLogTee::State::setWake(Wake wake) {
  Wake old;
  {
    std::lock_guard guard(lock_);
    old = std::move(wake_);
    wake_ = std::move(wake);
    wakePending_ = false;
  }
}

std::size_t TavrelLogTee::State::storedCount() const {
  std::lock_guard guard(lock_);
  return lines_.size();
}

std::size_t TavrelLogTee::State::head() const {
  std::lock_guard guard(lock_);
  return head_;
}

TavrelLogTee::State& TavrelLogTee::shared() {
  static State* state = new State();  // lives to process exit; never destroyed under a logger
  return *state;
}

void TavrelLogTee::append(std::string text) { shared().append(std::move(text), Clock::system().wallNow()); }

TavrelLogTee::ReadResult TavrelLogTee::read(std::uint64_t after, double since) { return shared().read(after, since); }

void TavrelLogTee::setWake(Wake wake) { shared().setWake(std::move(wake)); }

}  // namespace tavrel
