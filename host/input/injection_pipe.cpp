#include "host/input/injection_pipe.h"

#include <utility>

#include "base/check.h"

namespace tavrel {

struct InjectionPipe::Core : std::enable_shared_from_this<Core> {
  explicit Core(Executor& q) : queue(q) {}

  Executor& queue;
  std::deque<Item> items;
  InjectionSteps steps;
  std::size_t next = 0;
  bool running = false;
  std::size_t refused = 0;
  TimerHandle timer;

  // Runs steps until one asks for a pause, then the next items.
  void advance() {
    while (true) {
      if (running) {
        while (next < steps.size()) {
          auto& step = steps[next];
          if (step.delayBefore > 0) {
            const double delay = std::exchange(step.delayBefore, 0.0);
            std::weak_ptr<Core> weak = weak_from_this();
            timer = queue.postAfter(delay, [weak] {
              if (auto core = weak.lock()) core->advance();
            });
            return;
          }
          auto run = std::move(step.run);
          ++next;
          if (run) run();
        }
        running = false;
        steps.clear();
        next = 0;
      }
      if (items.empty()) return;
      Item item = std::move(items.front());
      items.pop_front();
      steps = item.start ? item.start() : InjectionSteps{};
      next = 0;
      running = true;
    }
  }
};

InjectionPipe::InjectionPipe(Executor& queue) : core_(std::make_shared<Core>(queue)) {}

InjectionPipe::~InjectionPipe() { core_->timer.cancel(); }

bool InjectionPipe::push(Item item) {
  requireOn(core_->queue);
  if (item.kind == Kind::droppable && core_->items.size() >= capacity) {
    ++core_->refused;
    return false;
  }
  core_->items.push_back(std::move(item));
  if (!core_->running) core_->advance();
  return true;
}

bool InjectionPipe::tailCoalescesWith(std::uint64_t key) const {
  return key != 0 && !core_->items.empty() && core_->items.back().coalesceKey == key;
}

std::size_t InjectionPipe::waiting() const { return core_->items.size(); }
bool InjectionPipe::isBusy() const { return core_->running; }
std::size_t InjectionPipe::refused() const { return core_->refused; }

}  // namespace tavrel
