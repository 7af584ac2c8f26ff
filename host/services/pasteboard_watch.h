#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/timer.h"
#include "host/ports/desktop_services.h"
#include "platform/input/pasteboard.h"

namespace tavrel {

// Watches the general pasteboard for changes made by other programs: while started it looks at
// the change count every kPollSeconds and hands each change that is not the host's own to the
// forward closure. The host's own changes are its local writes and those it is told to ignore.
//
// Everything but changeCount() runs on the watch's own queue ("quolm.tavrel.pasteboard"),
// where pasteboard reads may block; operations called elsewhere post there.
class PasteboardWatch final : public PasteboardWatchPort,
                              public std::enable_shared_from_this<PasteboardWatch> {
 public:
  static constexpr double kPollSeconds = 0.35;

  static std::shared_ptr<PasteboardWatch> make(QueueFactory& queues, std::shared_ptr<Pasteboard> pasteboard);
  ~PasteboardWatch() override;

  void ignoreOwnWrite() override;
  void start(std::function<void()> forward) override;
  void stop() override;
  void writeLocally(const std::string& text) override;
  std::int64_t changeCount() override { return pasteboard_->changeCount(); }
  FirstAnswer<std::vector<std::filesystem::path>> fileURLs() override;

  SerialExecutor& queue() const { return *queue_; }
  Pasteboard& pasteboard() const { return *pasteboard_; }
  // Any thread: whether the watch polls now.
  bool isWatching() const { return timer_.isScheduled(); }

 private:
  PasteboardWatch(std::unique_ptr<SerialExecutor> queue, std::shared_ptr<Pasteboard> pasteboard);
  void look();

  std::unique_ptr<SerialExecutor> queue_;
  std::shared_ptr<Pasteboard> pasteboard_;
  RepeatingTimer timer_;
  // Queue only.
  std::function<void()> forward_;
  std::int64_t lastSeen_ = 0;
  std::optional<std::int64_t> own_;
};

}  // namespace tavrel
