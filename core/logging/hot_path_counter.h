#pragma once

#include <cstdint>
#include <mutex>

namespace tavrel {

// A count and a peak depth per reporting period, fed from hot paths (encoder sheds, queue
// depths) on any thread and drained by a statistics timer. The lock is held for a few
// arithmetic steps only; nothing allocates.
class HotPathCounter {
 public:
  struct Window {
    std::int64_t count = 0;
    std::int64_t peak = 0;
    bool isQuiet() const { return count == 0 && peak == 0; }
    bool operator==(const Window&) const = default;
  };

  HotPathCounter() = default;
  HotPathCounter(const HotPathCounter&) = delete;
  HotPathCounter& operator=(const HotPathCounter&) = delete;

  // Adds `amount` to the count and raises the peak to `depth` when that is larger.
  void note(std::int64_t amount, std::int64_t depth);
  void noteDepth(std::int64_t depth);
  // Returns the period's figures and starts a new period, atomically with respect to notes.
  Window drain();
  void reset();

 private:
  std::mutex lock_;
  std::int64_t count_ = 0;
  std::int64_t peak_ = 0;
};

}  // namespace tavrel
