#include "base/manual_scheduler.h"

#include <string>
#include <vector>

#include "base/check.h"

namespace tavrel {
namespace {

std::string failure(const char* what, std::string_view label) {
  return std::string("ManualScheduler: ") + what + " (\"" + std::string(label) + "\")";
}

}  // namespace

class ManualScheduler::Queue final : public SerialExecutor {
 public:
  Queue(ManualScheduler& scheduler, std::string label)
      : SerialExecutor(std::move(label)), scheduler_(scheduler) {
    scheduler_.liveQueues_.fetch_add(1);
  }
  ~Queue() override {
    retire();
    scheduler_.dropOwnedBy(this);
    scheduler_.liveQueues_.fetch_sub(1);
  }

  void post(Closure task) override {
    scheduler_.schedule(this, scheduler_.now(), std::move(task), nullptr, held_);
  }
  TimerHandle postAfter(double seconds, Closure task) override {
    return scheduler_.scheduleAfter(this, seconds, std::move(task), held_);
  }
  const Clock& clock() const override { return scheduler_; }

 protected:
  void syncRun(void (*body)(void*), void* context) override {
    if (isCurrent()) {
      body(context);
      return;
    }
    // Held but not by this logical thread: the holder is blocked in a sync waiting on us.
    TAVREL_CHECK(*held_ == 0, failure("sync would deadlock: the queue's holder is waiting on the caller", label()));
    {
      // The queue's own thread would have run its due tasks before the caller got in.
      detail::FreshThreadScope elsewhere;
      while (scheduler_.runNext(scheduler_.now(), this) != Step::none) {
      }
    }
    struct Hold {
      int& count;
      explicit Hold(int& c) : count(c) { ++count; }
      ~Hold() { --count; }
    } hold(*held_);
    detail::RunScope scope(this);
    body(context);
  }

 private:
  ManualScheduler& scheduler_;
  // Tasks or sync blocks of this queue in progress. Shared with its entries, since a queue
  // may be destroyed by one of its own tasks.
  std::shared_ptr<int> held_ = std::make_shared<int>(0);
};

ManualScheduler::ManualScheduler(std::string label) : Executor(std::move(label)) {}

ManualScheduler::~ManualScheduler() {
  retire();
  TAVREL_CHECK(liveQueues_.load() == 0, "a ManualScheduler queue outlived its scheduler");
  dropOwnedBy(nullptr);
}

void ManualScheduler::post(Closure task) { schedule(this, now(), std::move(task), nullptr, nullptr); }

TimerHandle ManualScheduler::postAfter(double seconds, Closure task) {
  return scheduleAfter(this, seconds, std::move(task), nullptr);
}

double ManualScheduler::wallNow() const {
  return kWallStart + (monotonic_.load() - kMonotonicStart) + asleep_.load();
}

double ManualScheduler::monotonicNow() const { return monotonic_.load(); }

double ManualScheduler::continuousNow() const { return monotonic_.load() + asleep_.load(); }

void ManualScheduler::suspendMachine(double seconds) {
  asleep_.store(asleep_.load() + detail::clampDelay(seconds));
}

void ManualScheduler::schedule(const Executor* owner, double deadline, Closure task,
                               std::shared_ptr<detail::DelayedTask> delayed,
                               std::shared_ptr<int> held) {
  std::lock_guard lock(mutex_);
  entries_.emplace(Key{deadline, nextSequence_++},
                   Entry{owner, std::move(task), std::move(delayed), std::move(held)});
}

TimerHandle ManualScheduler::scheduleAfter(const Executor* owner, double seconds, Closure task,
                                           std::shared_ptr<int> held) {
  auto delayed = std::make_shared<detail::DelayedTask>(std::move(task));
  schedule(owner, now() + detail::clampDelay(seconds), detail::FireDelayed(delayed), delayed,
           std::move(held));
  return TimerHandle(std::move(delayed));
}

ManualScheduler::Step ManualScheduler::runNext(double limit, const Executor* owner) {
  std::unique_lock lock(mutex_);
  auto it = entries_.begin();
  if (owner != nullptr) {
    while (it != entries_.end() && it->second.owner != owner) ++it;
  }
  if (it == entries_.end() || it->first.deadline > limit) return Step::none;
  const double deadline = it->first.deadline;
  Entry entry = std::move(it->second);
  entries_.erase(it);
  lock.unlock();

  if (deadline > monotonic_.load()) monotonic_.store(deadline);
  const bool live = !entry.delayed || entry.delayed->isPending();
  if (entry.held) ++*entry.held;
  {
    detail::RunScope scope(entry.owner);
    entry.task();
    entry.task = nullptr;
  }
  if (entry.held) --*entry.held;
  return live ? Step::ran : Step::skipped;
}

std::size_t ManualScheduler::advance(double seconds) {
  TAVREL_CHECK(!driving_, failure("advance() called from inside a task", label()));
  driving_ = true;
  const double target = now() + detail::clampDelay(seconds);
  std::size_t ran = 0;
  for (Step step; (step = runNext(target, nullptr)) != Step::none;) ran += step == Step::ran;
  if (target > monotonic_.load()) monotonic_.store(target);
  driving_ = false;
  return ran;
}

std::size_t ManualScheduler::runUntilIdle() {
  TAVREL_CHECK(!driving_, failure("runUntilIdle() called from inside a task", label()));
  driving_ = true;
  std::size_t ran = 0;
  for (Step step; (step = runNext(now(), nullptr)) != Step::none;) ran += step == Step::ran;
  driving_ = false;
  return ran;
}

std::size_t ManualScheduler::pendingCount() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, entry] : entries_) count += !entry.delayed || entry.delayed->isPending();
  return count;
}

void ManualScheduler::dropOwnedBy(const Executor* owner) {
  // Dropped closures may post again while they are destroyed; repeat until nothing is left.
  for (;;) {
    std::vector<Entry> dropped;
    {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (owner == nullptr || it->second.owner == owner) {
          dropped.push_back(std::move(it->second));
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (dropped.empty()) return;
  }
}

std::unique_ptr<SerialExecutor> ManualScheduler::makeQueue(std::string label) {
  return std::make_unique<Queue>(*this, std::move(label));
}

}  // namespace tavrel
