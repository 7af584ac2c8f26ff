#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tavrel {

// One thread that runs posted jobs one at a time, in order: the "output thread" of a codec
// session. Jobs carry the per-frame handlers, so dropping a job drops its handler uncalled.
class CodecWorker {
 public:
  // `name` becomes the thread's name (cut to 15 characters).
  explicit CodecWorker(std::string name);
  // Stops; joins the thread, or lets it finish on its own when destroyed from a job.
  ~CodecWorker();

  CodecWorker(const CodecWorker&) = delete;
  CodecWorker& operator=(const CodecWorker&) = delete;

  // Queues a job; false (and the job is dropped) once stopped.
  bool post(std::function<void()> job);
  // Waits until every job posted before the call has run. False at once when called on the
  // worker thread (it would wait on itself) or after stop.
  bool waitIdle();
  // Drops the queued jobs and lets no further job start. From another thread it also waits
  // for a running job to end, so when it returns no job runs any more; from a job it returns
  // at once and the running job is the last one.
  void stop();
  bool isCurrent() const;
  bool isStopped() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> jobs;
    bool running = false;
    bool stopped = false;
    std::uint64_t posted = 0;
    std::uint64_t finished = 0;
  };
  static void run(std::shared_ptr<State> state, std::string name);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tavrel
