#include "base/task.h"

#include "base/check.h"

namespace tavrel::detail {

TaskRoot::TaskRoot(Executor& executor, const CancellationToken& parent)
    : executor_(&executor), weakExecutor_(executor.weak()) {
  parentLink_ = parent.onCancel([source = source_] { source.cancel(); });
}

TaskRoot::~TaskRoot() {
  // Never finished: its executor dropped it, or nothing was left to wake it.
  if (frame_) frame_.destroy();
}

void TaskRoot::resumeHere() {
  requireOn(*executor_);
  auto handle = std::exchange(current_, {});
  if (!handle) return;
  handle.resume();
  if (frame_ && frame_.done()) {
    parentLink_.reset();
    finished_.store(true);
    finish();
  } else {
    // Every awaiter of this runtime records where the task is suspended before it suspends.
    TAVREL_CHECK(current_,
                 "Task: a task suspended where nothing can wake it. Either it awaited something other than "
                 "a Task, sleep(), a FirstAnswer or a current*() query, or g++ 12 miscompiled it: never "
                 "put `co_await` directly in an if or switch condition; await into a local first.");
  }
}

void TaskRoot::resumeLater(std::shared_ptr<TaskRoot> root) {
  const WeakExecutor executor = root->weakExecutor_;
  executor.post([root = std::move(root)] { root->resumeHere(); });
}

bool SleepAwaiter::suspend(TaskRoot& root, std::coroutine_handle<> self) {
  if (root.cancellation().isCancelled()) return false;
  root.suspendAt(self);
  // The timer holds the task strongly; the cancel callback only weakly, so a task whose
  // executor drops the timer is freed even while its token stays registered.
  auto wake = std::make_shared<OneShotWake>(root.shared_from_this());
  timer_ = root.executor().postAfter(seconds_, [this, wake] {
    wake->fire(true, [this] { elapsed_ = true; });
  });
  cancelled_ = root.cancellation().token().onCancel([weak = std::weak_ptr<OneShotWake>(wake)] {
    if (auto wake = weak.lock()) wake->fire(false, [] {});
  });
  return true;
}

}  // namespace tavrel::detail
