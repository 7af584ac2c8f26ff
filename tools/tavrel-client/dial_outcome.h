#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace tavrel {

// What a client program's main thread waits for: that the connection came up, and its close
// reason. Set from the client's executor, read from the main thread.
class DialOutcome {
 public:
  void connected() {
    std::lock_guard lock(mutex_);
    connected_ = true;
  }
  // The first reason stays: the host's stop comes before the close it causes.
  void closed(std::string reason) {
    {
      std::lock_guard lock(mutex_);
      if (!reason_) reason_ = std::move(reason);
    }
    changed_.notify_all();
  }
  // SIGINT or SIGTERM: the person (or the test) ends the run now, as if its time were up.
  void stopAsked() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }
  // The close reason, or none when the time ran out or a stop was asked first.
  std::optional<std::string> waitForCloseOrStop(double seconds) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return reason_.has_value() || stopped_; });
    return reason_;
  }
  // The close reason, or none when it does not come within `seconds`.
  std::optional<std::string> waitForClose(double seconds) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return reason_.has_value(); });
    return reason_;
  }
  bool wasConnected() {
    std::lock_guard lock(mutex_);
    return connected_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  bool stopped_ = false;
  std::optional<std::string> reason_;
};

}  // namespace tavrel
