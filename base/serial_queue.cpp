#include "base/serial_queue.h"

#include <asio.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/asio_timer.h"
#include "base/check.h"
#include "base/thread_pool.h"

namespace tavrel {

// The queue's state, shared with the drain handlers and timers in flight so that they may
// outlive the SerialQueue object.
//
// At most one party is `active` (executing the queue) at a time: a drain on a pool thread, or
// a caller inside sync(). A sync() caller takes a ticket (the sequence number the next post
// would get); it may run its block once every task before its ticket has run. While it waits
// for the queue it does not rely on a pool thread: whenever the queue is not active it takes
// it and runs the tasks ahead of its ticket itself, as the queue's own thread would have. So
// syncs cannot deadlock for want of a worker, even when every worker is blocked in one.
struct SerialQueue::Core : std::enable_shared_from_this<SerialQueue::Core> {
  struct Item {
    std::uint64_t sequence;
    Closure task;
  };

  Core(SerialQueue* queue, asio::io_context& io) : queue(queue), io(io) {}

  void enqueue(Closure task) {
    std::unique_lock lock(mutex);
    if (closed) {
      lock.unlock();
      return;  // `task` is destroyed outside the lock
    }
    items.push_back(Item{nextSequence++, std::move(task)});
    if (!active && !drainScheduled) scheduleDrain();
  }

  // The rest of these run with `mutex` held.

  void scheduleDrain() {
    drainScheduled = true;
    asio::post(io, [self = shared_from_this()] { self->drain(); });
  }

  // A waiting sync() caller whose turn has come (nothing before its ticket is left).
  bool syncCallerDue() const {
    if (syncTickets.empty()) return false;
    return *syncTickets.begin() <= (items.empty() ? nextSequence : items.front().sequence);
  }

  void release() {
    active = false;
    // Waiting sync() callers take over themselves; otherwise a drain carries on.
    if (!closed && !items.empty() && !drainScheduled && syncTickets.empty()) scheduleDrain();
    changed.notify_all();
  }

  // Pops and runs the front task with the lock released. `elsewhere` hides the calling
  // thread's own executors, for tasks a sync() caller runs on the queue's behalf.
  void runFront(std::unique_lock<std::mutex>& lock, bool elsewhere) {
    Item item = std::move(items.front());
    items.pop_front();
    lock.unlock();
    {
      std::optional<detail::FreshThreadScope> hidden;
      if (elsewhere) hidden.emplace();
      detail::RunScope scope(queue);
      item.task();
      item.task = nullptr;
    }
    lock.lock();
  }

  // Runs a batch of tasks, then goes to the back of the pool's line so that one busy queue
  // cannot starve the others. Steps aside as soon as a sync() caller is due.
  void drain() noexcept {
    constexpr int kBatch = 64;
    std::unique_lock lock(mutex);
    drainScheduled = false;
    if (active || closed) return;
    active = true;
    for (int i = 0; i < kBatch && !closed && !items.empty() && !syncCallerDue(); ++i) {
      runFront(lock, false);
    }
    release();
  }

  SerialQueue* const queue;  // valid while a task runs: the destructor waits for it
  asio::io_context& io;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Item> items;
  std::uint64_t nextSequence = 0;
  std::multiset<std::uint64_t> syncTickets;
  // Delayed tasks not yet known to be over, cancelled when the queue is destroyed so that
  // their closures do not live on until their deadlines.
  std::vector<std::weak_ptr<detail::DelayedTask>> timers;
  std::size_t pruneTimersAt = 64;
  bool active = false;
  bool drainScheduled = false;
  bool closed = false;
};

SerialQueue::SerialQueue(ThreadPool& pool, std::string label)
    : SerialExecutor(std::move(label)), pool_(pool), core_(std::make_shared<Core>(this, pool.io_)) {
  pool_.queueMade(this, this->label());
}

SerialQueue::~SerialQueue() {
  retire();
  std::deque<Core::Item> dropped;
  std::vector<std::weak_ptr<detail::DelayedTask>> timers;
  {
    std::unique_lock lock(core_->mutex);
    TAVREL_CHECK(core_->syncTickets.empty(), "SerialQueue destroyed while a thread waits in sync()");
    core_->closed = true;
    dropped.swap(core_->items);
    timers.swap(core_->timers);
    if (!isCurrent()) core_->changed.wait(lock, [&] { return !core_->active; });
  }
  dropped.clear();
  for (const auto& timer : timers) {
    if (auto task = timer.lock()) task->cancel();
  }
  pool_.queueEnded(this);
}

void SerialQueue::post(Closure task) { core_->enqueue(std::move(task)); }

TimerHandle SerialQueue::postAfter(double seconds, Closure task) {
  auto [handle, delayed] = detail::armAsioTimer(
      pool_.io_, seconds, std::move(task), [weakCore = std::weak_ptr<Core>(core_)](detail::FireDelayed fire) {
        if (auto core = weakCore.lock()) core->enqueue(std::move(fire));
      });
  std::lock_guard lock(core_->mutex);
  auto& timers = core_->timers;
  if (timers.size() >= core_->pruneTimersAt) {
    std::erase_if(timers, [](const std::weak_ptr<detail::DelayedTask>& timer) {
      auto task = timer.lock();
      return !task || !task->isPending();
    });
    core_->pruneTimersAt = std::max<std::size_t>(64, timers.size() * 2);
  }
  timers.push_back(std::move(delayed));
  return handle;
}

const Clock& SerialQueue::clock() const { return Clock::system(); }

void SerialQueue::syncRun(void (*body)(void*), void* context) {
  if (isCurrent()) {
    body(context);
    return;
  }
  // Held locally: the block may destroy this SerialQueue.
  const std::shared_ptr<Core> pinned = core_;
  Core& core = *pinned;
  {
    std::unique_lock lock(core.mutex);
    TAVREL_CHECK(!core.closed, "sync() onto a SerialQueue that is being destroyed");
    const std::uint64_t ticket = core.nextSequence;
    const auto mine = core.syncTickets.insert(ticket);
    const auto myTurnToEnter = [&] {
      const bool earlierCallerDue = *core.syncTickets.begin() < ticket && core.syncCallerDue();
      return !core.active && !earlierCallerDue;
    };
    for (;;) {
      core.changed.wait(lock, myTurnToEnter);
      core.active = true;
      while (!core.items.empty() && core.items.front().sequence < ticket) {
        // An earlier caller's turn has come: let it go first, then wait for the queue again.
        if (*core.syncTickets.begin() < ticket && core.syncCallerDue()) break;
        core.runFront(lock, true);
      }
      if (core.items.empty() || core.items.front().sequence >= ticket) break;
      core.active = false;
      core.changed.notify_all();
    }
    core.syncTickets.erase(mine);
  }
  struct Release {
    Core& core;
    ~Release() {
      std::lock_guard lock(core.mutex);
      core.release();
    }
  } release{core};
  detail::RunScope scope(this);
  body(context);
}

}  // namespace tavrel
