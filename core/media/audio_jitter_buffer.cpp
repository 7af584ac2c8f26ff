#include "core/media/audio_jitter_buffer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/protocol/tavrel_constants.h"

namespace tavrel {

namespace {

using C = TavrelConstants;

// A bundle duration the arithmetic below can use: positive and finite.
bool usableDuration(double millis) { return millis > 0 && std::isfinite(millis); }

// Counts derived from durations stay far inside the 64-bit range whatever duration was given.
std::int64_t toCount(double value) { return static_cast<std::int64_t>(std::clamp(value, -1e15, 1e15)); }

std::int64_t roundHalfAway(double value) { return toCount(std::round(value)); }

}  // namespace

AudioJitterBuffer::AudioJitterBuffer(double bundleMillis)
    : bundleMillis_(usableDuration(bundleMillis) ? bundleMillis : C::audioBundleMillisDefault),
      targetMillis_(static_cast<double>(C::audioTargetBufferMillis)) {
  lateness_.offsets.assign(static_cast<std::size_t>(latenessWindow), 0.0);
  sortScratch_.reserve(static_cast<std::size_t>(latenessWindow));
}

bool AudioJitterBuffer::isBefore(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t ahead = b - a;
  return ahead >= 1 && ahead <= 2147483646u;
}

// --- derived values ---

std::int64_t AudioJitterBuffer::targetBundleCount() const {
  // The small subtraction keeps exact multiples (60 ms of 20 ms bundles) from rounding up.
  const double bundles = std::ceil(targetMillis_ / bundleMillis_ - 0.000000001);
  return std::max<std::int64_t>(1, toCount(bundles));
}

double AudioJitterBuffer::maxMillis() const {
  return std::max(targetMillis_ + static_cast<double>(C::audioBufferHeadroomMillis),
                  static_cast<double>(C::audioMaxBufferMillis));
}

std::int64_t AudioJitterBuffer::maxBundleCount() const {
  return std::max(targetBundleCount() + 1, roundHalfAway(maxMillis() / bundleMillis_));
}

std::int64_t AudioJitterBuffer::bundlesPerSecond() const { return roundHalfAway(1000.0 / bundleMillis_); }

// --- insert ---

AudioJitterBuffer::Insertion AudioJitterBuffer::insert(AudioBundle bundle, std::optional<double> arrivedAt) {
  // Measured before anything else, so late and duplicate bundles count for the spread too.
  if (arrivedAt && std::isfinite(*arrivedAt)) noteArrival(bundle.sequence, *arrivedAt);

  if (!nextSequence_) {
    nextSequence_ = bundle.sequence;
    pending_.clear();
    pending_.push_back(std::move(bundle));
    isFilling_ = true;
    return Insertion::accepted;
  }
  if (isBefore(bundle.sequence, *nextSequence_)) {
    ++counters_.late;
    return Insertion::late;
  }
  const auto same = [&](const AudioBundle& held) { return held.sequence == bundle.sequence; };
  if (std::any_of(pending_.begin(), pending_.end(), same)) {
    ++counters_.duplicate;
    return Insertion::duplicate;
  }
  // Bundles mostly arrive in order: search from the tail.
  auto position = pending_.end();
  while (position != pending_.begin() && isBefore(bundle.sequence, std::prev(position)->sequence)) --position;
  pending_.insert(position, std::move(bundle));

  while (bundleCount() > maxBundleCount()) dropHead();
  return Insertion::accepted;
}

void AudioJitterBuffer::dropHead() {
  pending_.pop_front();
  ++counters_.over;
  ++trimmedSincePull_;
  if (!pending_.empty()) nextSequence_ = pending_.front().sequence;
}

void AudioJitterBuffer::noteArrival(std::uint32_t sequence, double arrivedAt) {
  if (lastArrival_ && arrivedAt - *lastArrival_ > C::audioLatenessRestartGapSeconds) {
    // After a pause the old timing says nothing about the link now.
    lateness_.restart();
    arrivalsSinceEstimate_ = 0;
  }
  lastArrival_ = arrivedAt;

  if (lateness_.lastSequence) {
    // A bundle that is behind moves the position back.
    lateness_.position += static_cast<std::int32_t>(sequence - *lateness_.lastSequence);
  }
  lateness_.lastSequence = sequence;
  lateness_.offsets[static_cast<std::size_t>(lateness_.nextSlot)] =
      arrivedAt - (bundleMillis_ / 1000.0) * static_cast<double>(lateness_.position);
  lateness_.nextSlot = (lateness_.nextSlot + 1) % latenessWindow;
  lateness_.count = std::min(lateness_.count + 1, latenessWindow);

  ++arrivalsSinceEstimate_;
  const std::int64_t window = bundlesPerSecond();
  if (window <= 0 || arrivalsSinceEstimate_ >= window) {
    arrivalsSinceEstimate_ = 0;
    estimateTarget();
  }
}

void AudioJitterBuffer::estimateTarget() {
  const std::int64_t window = bundlesPerSecond();
  if (lateness_.count == 0 || (window > 0 && lateness_.count < window)) return;

  const auto count = static_cast<std::size_t>(lateness_.count);
  sortScratch_.assign(lateness_.offsets.begin(), lateness_.offsets.begin() + static_cast<std::ptrdiff_t>(count));
  std::sort(sortScratch_.begin(), sortScratch_.end());
  const auto index = std::min(
      count - 1, static_cast<std::size_t>(std::ceil(C::audioLatenessQuantile * static_cast<double>(count - 1))));
  latenessMillis_ = (sortScratch_[index] - sortScratch_[0]) * 1000.0;

  const double candidate = std::clamp(static_cast<double>(roundHalfAway(latenessMillis_ + bundleMillis_)),
                                      static_cast<double>(C::audioTargetBufferMillis),
                                      static_cast<double>(C::audioTargetBufferCeilingMillis));
  // Grow at once, shrink only on a full window of calm arrivals.
  if (candidate == targetMillis_) return;
  if (candidate < targetMillis_ && lateness_.count < latenessWindow) return;

  const std::int64_t before = targetBundleCount();
  targetMillis_ = candidate;
  const std::int64_t after = targetBundleCount();
  if (after == before) return;
  restartSettleWindow();
  if (!isFilling_ && nextSequence_ && bundleCount() <= after - 2) {
    isFilling_ = true;
    ++counters_.deepen;
  }
}

// --- pull ---

AudioJitterBuffer::Output AudioJitterBuffer::next() {
  if (isFilling_) {
    if (bundleCount() < targetBundleCount()) return Output::silence();
    isFilling_ = false;
    restartSettleWindow();
  }
  if (pending_.empty() || !nextSequence_) {
    isFilling_ = true;
    ++counters_.under;
    return Output::silence();
  }
  if (settleCheck()) {
    isFilling_ = true;
    ++counters_.deepen;
    return Output::silence();
  }
  if (pending_.front().sequence == *nextSequence_) {
    AudioBundle bundle = std::move(pending_.front());
    pending_.pop_front();
    nextSequence_ = bundle.sequence + 1;
    return Output::makeBundle(std::move(bundle), std::exchange(trimmedSincePull_, 0));
  }
  // The expected bundle is missing; the head waits for a later pull.
  ++counters_.lost;
  nextSequence_ = *nextSequence_ + 1;
  return Output::conceal();
}

bool AudioJitterBuffer::settleCheck() {
  const std::int64_t depth = bundleCount();
  settleMinDepth_ = std::min(settleMinDepth_, depth);
  settleMaxDepth_ = std::max(settleMaxDepth_, depth);
  ++settlePulls_;
  const std::int64_t window = bundlesPerSecond();
  if (window > 0 && settlePulls_ < window) return false;

  const std::int64_t minimum = settleMinDepth_;
  const std::int64_t maximum = settleMaxDepth_;
  restartSettleWindow();
  const std::int64_t target = targetBundleCount();
  if (minimum >= target + 2) {
    // Two bundles deeper than needed for a whole second: play one bundle ahead.
    dropHead();
    return false;
  }
  return maximum <= target - 2;
}

void AudioJitterBuffer::restartSettleWindow() {
  settlePulls_ = 0;
  settleMinDepth_ = std::numeric_limits<std::int64_t>::max();
  settleMaxDepth_ = 0;
}

// --- the rest ---

void AudioJitterBuffer::reset(std::optional<double> bundleMillis) {
  if (bundleMillis && usableDuration(*bundleMillis)) bundleMillis_ = *bundleMillis;
  pending_.clear();
  nextSequence_.reset();
  isFilling_ = true;
  trimmedSincePull_ = 0;
  lateness_.restart();
  arrivalsSinceEstimate_ = 0;
  lastArrival_.reset();
  restartSettleWindow();
}

void AudioJitterBuffer::dropBacklog() {
  while (bundleCount() > targetBundleCount()) dropHead();
  restartSettleWindow();
}

AudioJitterBuffer::Counters AudioJitterBuffer::takeCounters() { return std::exchange(counters_, Counters{}); }

}  // namespace tavrel
