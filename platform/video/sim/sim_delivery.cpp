#include "platform/video/sim/sim_delivery.h"

namespace tavrel {

std::shared_ptr<SimAnswerQueue::Lane> SimAnswerQueue::openLane(std::string threadName) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = nextLane_++;
  std::optional<std::string> name;
  if (delivery_ == SimDelivery::worker) name = std::move(threadName);
  return std::shared_ptr<Lane>(new Lane(id, std::move(name)));
}

void SimAnswerQueue::submit(Lane& lane, Answer answer) {
  if (lane.worker_) {
    lane.worker_->post(std::move(answer));
    return;
  }
  // Under the lane's lock, so that close() cannot slip in between and leave it queued.
  std::lock_guard laneLock(lane.mutex_);
  if (lane.closed_) return;
  std::lock_guard lock(mutex_);
  waiting_.push_back({lane.id_, std::move(answer)});
}

void SimAnswerQueue::hold(Lane& lane, Answer answer) {
  std::lock_guard lock(lane.mutex_);
  if (!lane.closed_) lane.held_.push_back(std::move(answer));
}

std::vector<SimAnswerQueue::Answer> SimAnswerQueue::takeLane(std::uint64_t lane) {
  std::vector<Answer> taken;
  std::lock_guard lock(mutex_);
  std::deque<Entry> rest;
  for (Entry& entry : waiting_) {
    if (entry.lane == lane) {
      taken.push_back(std::move(entry.answer));
    } else {
      rest.push_back(std::move(entry));
    }
  }
  waiting_.swap(rest);
  return taken;
}

bool SimAnswerQueue::flush(Lane& lane) {
  if (lane.worker_) return lane.worker_->waitIdle();
  for (Answer& answer : takeLane(lane.id_)) answer();
  return true;
}

void SimAnswerQueue::close(Lane& lane) {
  std::vector<Answer> held;
  {
    std::lock_guard lock(lane.mutex_);
    lane.closed_ = true;
    held.swap(lane.held_);
  }
  if (lane.worker_) lane.worker_->stop();
  std::vector<Answer> dropped = takeLane(lane.id_);
}

bool SimAnswerQueue::isLaneThread(const Lane& lane) const { return lane.worker_ && lane.worker_->isCurrent(); }

std::size_t SimAnswerQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

std::size_t SimAnswerQueue::deliver(std::size_t count) {
  std::size_t delivered = 0;
  while (delivered < count) {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) break;
      answer = std::move(waiting_.front().answer);
      waiting_.pop_front();
    }
    answer();
    ++delivered;
  }
  return delivered;
}

}  // namespace tavrel
