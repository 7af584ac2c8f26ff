#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/video/codec_worker.h"

namespace tavrel {

// How simulated codec sessions answer their frames.
//   worker: each session answers on its own thread, in order, as a real backend does.
//   manual: answers wait until the test calls deliver(), which runs them on the test's
//           thread; nothing happens behind the test's back. Meant for one test thread.
enum class SimDelivery : std::uint8_t { worker, manual };

// Where an injected failure shows: as the submit call's own status, or in the frame's answer.
enum class SimFailureStage : std::uint8_t { submit, output };

// The answering machinery shared by the simulated encoder and decoder.
class SimAnswerQueue {
 public:
  using Answer = std::function<void()>;

  explicit SimAnswerQueue(SimDelivery delivery) : delivery_(delivery) {}

  class Lane;
  std::shared_ptr<Lane> openLane(std::string threadName);
  // Queues one frame's answer for delivery.
  void submit(Lane& lane, Answer answer);
  // Keeps an answer that is never delivered (a stuck frame); it is dropped when the lane closes.
  void hold(Lane& lane, Answer answer);
  // Lets every answer queued on the lane before the call run: on its worker (waiting for it),
  // or, in manual delivery, on the calling thread. False from the lane's own worker.
  bool flush(Lane& lane);
  // Drops the lane's queued and held answers uncalled; none of its answers runs after this.
  void close(Lane& lane);
  bool isLaneThread(const Lane& lane) const;

  // Manual delivery.
  std::size_t waiting() const;
  std::size_t deliver(std::size_t count);

 private:
  struct Entry {
    std::uint64_t lane;
    Answer answer;
  };
  std::vector<Answer> takeLane(std::uint64_t lane);

  const SimDelivery delivery_;
  mutable std::mutex mutex_;
  std::uint64_t nextLane_ = 1;
  std::deque<Entry> waiting_;
};

class SimAnswerQueue::Lane {
 public:
  std::uint64_t id() const { return id_; }

 private:
  friend class SimAnswerQueue;
  Lane(std::uint64_t id, std::optional<std::string> threadName) : id_(id) {
    if (threadName) worker_.emplace(std::move(*threadName));
  }
  std::uint64_t id_;
  std::mutex mutex_;
  std::vector<Answer> held_;
  bool closed_ = false;
  std::optional<CodecWorker> worker_;
};

}  // namespace tavrel
