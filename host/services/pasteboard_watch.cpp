#include "host/services/pasteboard_watch.h"

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

std::shared_ptr<PasteboardWatch> PasteboardWatch::make(QueueFactory& queues, std::shared_ptr<Pasteboard> pasteboard) {
  return std::shared_ptr<PasteboardWatch>(
      new PasteboardWatch(queues.makeQueue("quolm.tavrel.pasteboard"), std::move(pasteboard)));
}

PasteboardWatch::PasteboardWatch(std::unique_ptr<SerialExecutor> queue, std::shared_ptr<Pasteboard> pasteboard)
    : queue_(std::move(queue)), pasteboard_(std::move(pasteboard)), timer_(*queue_) {}

PasteboardWatch::~PasteboardWatch() { timer_.cancel(); }

void PasteboardWatch::ignoreOwnWrite() {
  // The count is read now: a change made after this call is not the host's.
  const std::int64_t count = pasteboard_->changeCount();
  queue_->post([weak = weak_from_this(), count] {
    if (auto self = weak.lock()) self->own_ = count;
  });
}

void PasteboardWatch::start(std::function<void()> forward) {
  queue_->post([weak = weak_from_this(), forward = std::move(forward)]() mutable {
    auto self = weak.lock();
    if (!self || self->forward_) return;
    self->forward_ = std::move(forward);
    // What was copied before the watch started is not news.
    self->lastSeen_ = self->pasteboard_->changeCount();
    self->timer_.schedule(kPollSeconds, kPollSeconds, [weak] {
      if (auto watch = weak.lock()) watch->look();
    });
    TavrelLogSink::emit("TavrelMac:clipboard watch started");
  });
}

void PasteboardWatch::stop() {
  queue_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->forward_) return;
    self->timer_.cancel();
    self->forward_ = nullptr;
    TavrelLogSink::emit("TavrelMac:clipboard watch stopped");
  });
}

void PasteboardWatch::writeLocally(const std::string& text) {
  queue_->post([weak = weak_from_this(), text] {
    auto self = weak.lock();
    if (!self) return;
    self->pasteboard_->clearContents();
    if (!self->pasteboard_->setString(text)) TavrelLogSink::emit("TavrelMac:clipboard FAIL writing the pasteboard");
    self->own_ = self->pasteboard_->changeCount();
  });
}

FirstAnswer<std::vector<std::filesystem::path>> PasteboardWatch::fileURLs() {
  FirstAnswer<std::vector<std::filesystem::path>> answer{{}};
  queue_->post([pasteboard = pasteboard_, done = answer.producer()] { done.settle(pasteboard->readFileURLs()); });
  return answer;
}

void PasteboardWatch::look() {
  requireOn(*queue_);
  if (!forward_) return;
  const std::int64_t count = pasteboard_->changeCount();
  if (count == lastSeen_) return;
  lastSeen_ = count;
  if (own_ == count) return;
  forward_();
}

}  // namespace tavrel
