#include "platform/video/codec_worker.h"

#include <pthread.h>

namespace tavrel {

CodecWorker::CodecWorker(std::string name) : state_(std::make_shared<State>()) {
  thread_ = std::thread(&CodecWorker::run, state_, std::move(name));
}

CodecWorker::~CodecWorker() {
  stop();
  // The thread holds the state itself, so it may outlive this object when the last owner
  // let go from inside a job.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void CodecWorker::run(std::shared_ptr<State> state, std::string name) {
  name.resize(std::min<std::size_t>(name.size(), 15));
  pthread_setname_np(pthread_self(), name.c_str());
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return state->stopped || !state->jobs.empty(); });
    if (state->stopped) break;
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    state->running = true;
    lock.unlock();
    job();
    job = nullptr;  // captures die here, outside the lock
    lock.lock();
    state->running = false;
    ++state->finished;
    state->idle.notify_all();
  }
  state->running = false;
  state->idle.notify_all();
}

bool CodecWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return false;
    state_->jobs.push_back(std::move(job));
    ++state_->posted;
  }
  state_->wake.notify_one();
  return true;
}

bool CodecWorker::waitIdle() {
  if (isCurrent()) return false;
  std::unique_lock lock(state_->mutex);
  const std::uint64_t target = state_->posted;
  state_->idle.wait(lock, [&] { return state_->stopped || state_->finished >= target; });
  return !state_->stopped;
}

void CodecWorker::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopped = true;
    dropped.swap(state_->jobs);
    state_->wake.notify_all();
    state_->idle.notify_all();
    if (!isCurrent()) state_->idle.wait(lock, [&] { return !state_->running; });
  }
  // Dropped handlers are destroyed here, outside the lock: their captures may call back in.
}

bool CodecWorker::isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

bool CodecWorker::isStopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

}  // namespace tavrel
