#include "platform/audio/loopback_ring.h"

#include <algorithm>

namespace tavrel {

void LoopbackRing::clear() {
  ring_.fill(0.0f);
  writtenThrough_.store(0, std::memory_order_release);
}

void LoopbackRing::write(std::uint64_t start, std::span<const float> samples) {
  for (std::size_t i = 0; i < samples.size(); ++i) ring_[(start + i) % length] = samples[i];
  const std::uint64_t end = start + samples.size();
  std::uint64_t seen = writtenThrough_.load(std::memory_order_relaxed);
  // A block written for an earlier time never lowers the cursor, also when writers race.
  while (seen < end && !writtenThrough_.compare_exchange_weak(seen, end, std::memory_order_release,
                                                              std::memory_order_relaxed)) {
  }
}

void LoopbackRing::read(std::uint64_t start, std::span<float> out) const {
  const std::uint64_t last = writtenThrough_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint64_t t = start + i;
    out[i] = t < last && last - t <= length ? ring_[t % length] : 0.0f;
  }
}

}  // namespace tavrel
