#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

namespace tavrel {

// The virtual microphone's loopback: what is written for a sample time is read back for the
// same sample time. Mono float at 48 kHz; sample time t lives in slot t mod `length`. A read
// answers silence for a time not yet written and for one more than `length` behind the newest
// written time (its slot may already hold newer audio). Reading never clears: several readers
// hear the same audio.
//
// One writer and any number of readers may run at once without a lock: the only shared
// cursor, the exclusive end of the written times, only grows, by compare-and-swap.
class LoopbackRing {
 public:
  static constexpr std::uint64_t length = 16'384;
  static constexpr std::uint32_t sampleRate = 48'000;

  LoopbackRing() { clear(); }

  // Zeroes the ring and forgets what was written (a new run of the device clock).
  void clear();
  // A block longer than the ring overwrites its own beginning: the last `length` samples stay.
  void write(std::uint64_t start, std::span<const float> samples);
  void read(std::uint64_t start, std::span<float> out) const;
  std::uint64_t writtenThrough() const { return writtenThrough_.load(std::memory_order_acquire); }

 private:
  std::array<float, length> ring_{};
  std::atomic<std::uint64_t> writtenThrough_{0};
};

}  // namespace tavrel
