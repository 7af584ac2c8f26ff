#include "core/logging/tavrel_log_tee.h"

#include <algorithm>

#include "base/clock.h"

namespace tavrel {

void TavrelLogTee::State::append(std::string text, double now) {
  const double cutoff = now - maxAge;
  Wake toCall;
  {
    std::lock_guard guard(lock_);
    lines_.push_back(Line{nextSeq_++, now, std::move(text)});
    bytes_ += costOf(lines_.back());
    while (head_ < lines_.size() && lines_[head_].date < cutoff) dropFrontLocked();
    // The count and byte caps age out the oldest lines the same way, so the reader sees them
    // as missed. The newest line always stays.
    while (lines_.size() - head_ > 1 && (lines_.size() - head_ > lineLimit_ || bytes_ > byteLimit_)) {
      dropFrontLocked();
    }
    compactLocked();
    if (wake_ && !wakePending_) {
      wakePending_ = true;
      toCall = wake_;
    }
  }
  if (toCall) toCall();
}

void TavrelLogTee::State::dropFrontLocked() {
  Line& gone = lines_[head_++];
  bytes_ -= std::min(bytes_, costOf(gone));
  std::string().swap(gone.text);  // its text goes back now, not at the next compaction
}

void TavrelLogTee::State::compactLocked() {
  if (head_ > 256 && lines_.size() < 2 * head_) {
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
    // After a flood the storage would otherwise stay at its largest for good.
    if (lines_.capacity() > 4096 && lines_.capacity() > 4 * lines_.size()) lines_.shrink_to_fit();
  }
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

std::size_t TavrelLogTee::State::heldBytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
}

std::size_t TavrelLogTee::State::capacityBytes() const {
  std::lock_guard guard(lock_);
  std::size_t total = lines_.capacity() * sizeof(Line);
  for (const Line& line : lines_) total += line.text.capacity();
  return total;
}

TavrelLogTee::State& TavrelLogTee::shared() {
  static State* state = new State();  // lives to process exit; never destroyed under a logger
  return *state;
}

void TavrelLogTee::append(std::string text) { shared().append(std::move(text), Clock::system().wallNow()); }

TavrelLogTee::ReadResult TavrelLogTee::read(std::uint64_t after, double since) { return shared().read(after, since); }

void TavrelLogTee::setWake(Wake wake) { shared().setWake(std::move(wake)); }

}  // namespace tavrel
