#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "base/executor.h"

namespace tavrel {

// One step of an injection: what to post, after how long a pause.
struct InjectionStep {
  double delayBefore = 0;  // seconds after the previous step
  Closure run;
};
using InjectionSteps = std::vector<InjectionStep>;

// The ordered, bounded line of injection work on the injection queue. Items run one after the
// other; an item's pauses (a click's hold, a glide's steps, a chord's gaps) are timers, so the
// queue itself is never blocked and keeps admitting work meanwhile, which still waits its turn.
// At most `capacity` items wait: a droppable item (a move, a drag, a whole click) is refused
// beyond that; a kept item (a lone press or release, a clean-up) is never refused. A waiting
// move can be folded into by a newer move with the same coalescing key.
//
// Everything runs on `queue`; destroying the pipe cancels what is left.
class InjectionPipe {
 public:
  static constexpr std::size_t capacity = 256;

  enum class Kind : std::uint8_t { droppable, kept };
  struct Item {
    Kind kind = Kind::droppable;
    std::uint64_t coalesceKey = 0;  // 0: never folded into
    // Called when the item's turn comes; returns its steps.
    std::move_only_function<InjectionSteps()> start;
  };

  explicit InjectionPipe(Executor& queue);
  ~InjectionPipe();
  InjectionPipe(const InjectionPipe&) = delete;
  InjectionPipe& operator=(const InjectionPipe&) = delete;

  // False when the item was refused.
  bool push(Item item);
  // True when the last waiting item (not started) carries `key`.
  bool tailCoalescesWith(std::uint64_t key) const;
  std::size_t waiting() const;
  bool isBusy() const;
  std::size_t refused() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace tavrel
